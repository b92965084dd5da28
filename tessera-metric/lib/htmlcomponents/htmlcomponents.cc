/*
 * Writes fixed HTML fragments to a page writer, in the order the calls are made; the caller
 * supplies the surrounding page. Only the error alert contains variable text.
 */
#include "lib/htmlcomponents/htmlcomponents.h"

namespace htmlcomponents {

void StreamCommonHeader(pagewriter::Writer& w) {
  // The style sheet and icon paths are relative, so they resolve against the address of the page
  // that includes them.
  w.W("<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<link href=\"static/css/bootstrap.min.css\" rel=\"stylesheet\">\n"
      "<link href=\"favicon.ico\" rel=\"icon\">\n");
}

void StreamNavbar(pagewriter::Writer& w) {
  w.W("<div class=\"navbar navbar-dark bg-dark box-shadow\">\n"
      "<div class=\"d-flex justify-content-between\">\n"
      "<a href=\".\" class=\"navbar-brand d-flex align-items-center ms-3\" "
      "title=\"Tessera metrics: the scrape targets this agent knows about\">\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\" viewBox=\"0 0 20 20\" class=\"me-1\">"
      "<rect x=\"2\" y=\"11\" width=\"4\" height=\"7\" fill=\"white\"></rect>"
      "<rect x=\"8\" y=\"6\" width=\"4\" height=\"12\" fill=\"white\"></rect>"
      "<rect x=\"14\" y=\"2\" width=\"4\" height=\"16\" fill=\"white\"></rect>"
      "</svg>\n"
      "<strong>Tessera metrics</strong>\n"
      "</a>\n"
      "</div>\n"
      "</div>\n");
}

void StreamErrorNotification(pagewriter::Writer& w, const kit::Error& err) {
  // The icon is a reference to an element with this id, so it is drawn only if the page defines
  // one.
  w.W("<div class=\"alert alert-danger d-flex align-items-center\" role=\"alert\">\n"
      "<svg class=\"bi flex-shrink-0 me-2\" width=\"24\" height=\"24\" role=\"img\" aria-label=\"Danger:\">"
      "<use xlink:href=\"#exclamation-triangle-fill\"></use></svg>\n"
      "<div>");
  // Goes through E for escaping, since an error message may contain "<" or "&", which would
  // otherwise be read as markup.
  w.E(err.Message());
  w.W("</div>\n"
      "</div>\n");
}

}  // namespace htmlcomponents
