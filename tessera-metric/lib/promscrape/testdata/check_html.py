"""Checks that an HTML page is well formed: every opened element is closed,
in order, and nothing is closed that was not open. Void elements (meta,
link, input, br, hr, ...) take no end tag. Prints the faults and exits 1
when there are any."""
import sys
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Checker(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open = []
        self.faults = []

    def handle_starttag(self, tag, attrs):
        if tag not in VOID:
            self.open.append((tag, self.getpos()))

    def handle_endtag(self, tag):
        line = self.getpos()[0]
        if tag in VOID:
            self.faults.append(f"line {line}: end tag of the void element <{tag}>")
        elif not self.open:
            self.faults.append(f"line {line}: </{tag}> closes nothing")
        else:
            want, pos = self.open.pop()
            if want != tag:
                self.faults.append(f"line {line}: </{tag}> closes <{want}> opened on line {pos[0]}")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        page = f.read()
    if not page.startswith("<!DOCTYPE html>"):
        print("no doctype")
        return 1
    c = Checker()
    c.feed(page)
    c.close()
    for tag, pos in c.open:
        c.faults.append(f"<{tag}> opened on line {pos[0]} is never closed")
    for fault in c.faults:
        print(fault)
    return 1 if c.faults else 0


if __name__ == "__main__":
    sys.exit(main())
