// A reader of a city database file in the MaxMind DB format: the place that
// the file's City record gives for an address.
//
// The file is opened once and mapped for the reader's whole life; Lookup
// only reads the mapping and keeps its state on the caller's stack, so one
// reader serves any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/host/ip.h"
#include "kit/result.h"

namespace geoip {

// A subdivision or a country of a City record.
struct Region {
  // Whether its name map is not empty; the fields below are left empty
  // otherwise.
  bool Named = false;
  // Its name in the language asked for; nullopt when it has none in it.
  std::optional<std::string> Name;
  // "" when it has none.
  std::string IsoCode;
};

// What a City record holds for one address and one language. Parts the
// record leaves out stay empty (coordinates 0).
struct City {
  // The city's name in the language; nullopt when the city has no names or
  // none in the language.
  std::optional<std::string> CityName;
  // The first of the record's subdivisions.
  Region Province;
  Region Country;
  double Longitude = 0;
  double Latitude = 0;
};

class CityReader {
 public:
  // Opens and checks the file at `path`; the error is the reader's own
  // ("Error opening the specified MaxMind DB file: No such file or
  // directory", "The MaxMind DB file contains invalid metadata", ...).
  static kit::Result<std::unique_ptr<CityReader>> Open(const std::string& path);

  ~CityReader();
  CityReader(const CityReader&) = delete;
  CityReader& operator=(const CityReader&) = delete;

  // The City record of `ip` with its names in `language`. An address with an
  // IPv4 form (also ::ffff:a.b.c.d) is looked up as IPv4. An address the
  // file does not hold gives an empty City. Fails on an IPv6 address in an
  // IPv4-only file, on a damaged file and on a record whose parts are not of
  // the City layout's types.
  kit::Result<City> Lookup(const host::IPAddr& ip, const std::string& language) const;

 private:
  struct Handle;
  explicit CityReader(std::unique_ptr<Handle> handle);

  const std::unique_ptr<Handle> handle_;
};

}  // namespace geoip
