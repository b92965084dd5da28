#include "pipeline/processors/geoip/city_reader.h"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

#include "platform/osenv/error.h"

namespace geoip {

struct CityReader::Handle {
  MMDB_s mmdb{};
  bool open = false;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (open) MMDB_close(&mmdb);
  }
};

namespace {

// The value under `key` (a map key, or an array index in decimal) of the
// map or array that `owner` starts at: nullopt when a map lacks the key, an
// error when the value is of none of `types`. `where` names the value in
// errors ("city.names"). The owner must be known to be a map, or a list
// longer than the index: the reader reports a missing key as a path that
// does not match the data.
kit::Result<std::optional<MMDB_entry_data_s>> Child(MMDB_entry_s owner, const char* key,
                                                    std::initializer_list<uint32_t> types, std::string_view what,
                                                    std::string_view where) {
  const char* const path[] = {key, nullptr};
  MMDB_entry_data_s data{};
  const int status = MMDB_aget_value(&owner, &data, path);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::optional<MMDB_entry_data_s>();
  if (status != MMDB_SUCCESS) return kit::Errorf("decode {} fail: {}", where, MMDB_strerror(status));
  if (!data.has_data) return std::optional<MMDB_entry_data_s>();
  for (uint32_t type : types) {
    if (data.type == type) return std::optional<MMDB_entry_data_s>(data);
  }
  return kit::Errorf("{} is not {}", where, what);
}

// The entry a map or array value starts, to look up values below it.
MMDB_entry_s Below(const MMDB_entry_s& owner, const MMDB_entry_data_s& data) { return {owner.mmdb, data.offset}; }

kit::Result<std::optional<MMDB_entry_data_s>> Map(const MMDB_entry_s& owner, const char* key, std::string_view where) {
  return Child(owner, key, {MMDB_DATA_TYPE_MAP}, "a map", where);
}

// The text under `key`; nullopt when the map lacks it.
kit::Result<std::optional<std::string>> Text(const MMDB_entry_s& owner, const char* key, std::string_view where) {
  auto data = Child(owner, key, {MMDB_DATA_TYPE_UTF8_STRING}, "a text", where);
  if (!data.ok()) return data.error();
  if (!*data) return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, (*data)->utf8_string, (*data)->data_size);
}

// The number under `key`; 0 when the map lacks it.
kit::Result<double> Number(const MMDB_entry_s& owner, const char* key, std::string_view where) {
  auto data = Child(owner, key, {MMDB_DATA_TYPE_DOUBLE, MMDB_DATA_TYPE_FLOAT}, "a number", where);
  if (!data.ok()) return data.error();
  if (!*data) return 0.0;
  return (*data)->type == MMDB_DATA_TYPE_DOUBLE ? (*data)->double_value : double((*data)->float_value);
}

struct Names {
  bool non_empty = false;
  std::optional<std::string> name;  // in the language asked for
};

// The name map "names" of the map `owner`.
kit::Result<Names> ReadNames(const MMDB_entry_s& owner, const std::string& language, std::string_view where) {
  const std::string names_where = fmt::format("{}.names", where);
  auto names = Map(owner, "names", names_where);
  if (!names.ok()) return names.error();
  Names out;
  if (!*names || (*names)->data_size == 0) return out;
  out.non_empty = true;
  auto name = Text(Below(owner, **names), language.c_str(), fmt::format("{}.{}", names_where, language));
  if (!name.ok()) return name.error();
  out.name = std::move(*name);
  return out;
}

kit::Error ReadCity(const MMDB_entry_s& record, const std::string& language, City& city) {
  auto entry = Map(record, "city", "city");
  if (!entry.ok()) return entry.error();
  if (*entry) {
    auto names = ReadNames(Below(record, **entry), language, "city");
    if (!names.ok()) return names.error();
    city.CityName = std::move(names->name);
  }
  return {};
}

// The region (a subdivision or the country) whose map starts at `owner`.
kit::Error ReadRegion(const MMDB_entry_s& owner, const std::string& language, std::string_view where, Region& region) {
  auto names = ReadNames(owner, language, where);
  if (!names.ok()) return names.error();
  if (!names->non_empty) return {};
  auto code = Text(owner, "iso_code", fmt::format("{}.iso_code", where));
  if (!code.ok()) return code.error();
  region.Named = true;
  region.Name = std::move(names->name);
  region.IsoCode = code->value_or("");
  return {};
}

kit::Error ReadProvince(const MMDB_entry_s& record, const std::string& language, City& city) {
  auto list = Child(record, "subdivisions", {MMDB_DATA_TYPE_ARRAY}, "a list", "subdivisions");
  if (!list.ok()) return list.error();
  if (!*list || (*list)->data_size == 0) return {};
  auto first = Map(Below(record, **list), "0", "subdivisions.0");
  if (!first.ok()) return first.error();
  return ReadRegion(Below(record, **first), language, "subdivisions.0", city.Province);
}

kit::Error ReadCountry(const MMDB_entry_s& record, const std::string& language, City& city) {
  auto entry = Map(record, "country", "country");
  if (!entry.ok()) return entry.error();
  if (!*entry) return {};
  return ReadRegion(Below(record, **entry), language, "country", city.Country);
}

kit::Error ReadLocation(const MMDB_entry_s& record, City& city) {
  auto entry = Map(record, "location", "location");
  if (!entry.ok()) return entry.error();
  if (!*entry) return {};
  const MMDB_entry_s location = Below(record, **entry);
  auto longitude = Number(location, "longitude", "location.longitude");
  if (!longitude.ok()) return longitude.error();
  auto latitude = Number(location, "latitude", "location.latitude");
  if (!latitude.ok()) return latitude.error();
  city.Longitude = *longitude;
  city.Latitude = *latitude;
  return {};
}

}  // namespace

CityReader::CityReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

CityReader::~CityReader() = default;

kit::Result<std::unique_ptr<CityReader>> CityReader::Open(const std::string& path) {
  auto handle = std::make_unique<Handle>();
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &handle->mmdb);
  const int code = errno;
  if (status != MMDB_SUCCESS) {
    if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && code != 0) {
      return kit::Errorf("{}: {}", MMDB_strerror(status), osenv::Errno(code));
    }
    return kit::Errorf("{}", MMDB_strerror(status));
  }
  handle->open = true;
  return std::unique_ptr<CityReader>(new CityReader(std::move(handle)));
}

kit::Result<City> CityReader::Lookup(const host::IPAddr& ip, const std::string& language) const {
  sockaddr_storage address{};
  if (ip.HasIPv4Form()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, ip.bytes.data() + (ip.len == 4 ? 0 : 12), 4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, ip.bytes.data(), 16);
  }
  int status = MMDB_SUCCESS;
  const MMDB_lookup_result_s found =
      MMDB_lookup_sockaddr(&handle_->mmdb, reinterpret_cast<const sockaddr*>(&address), &status);
  if (status != MMDB_SUCCESS) return kit::Errorf("{}", MMDB_strerror(status));
  City city;
  if (!found.found_entry) return city;
  // Every value looked up below is under a map that has been checked to be one.
  MMDB_entry_s record = found.entry;
  const char* const root[] = {nullptr};
  MMDB_entry_data_s data{};
  if (int lookup = MMDB_aget_value(&record, &data, root); lookup != MMDB_SUCCESS) {
    return kit::Errorf("decode record fail: {}", MMDB_strerror(lookup));
  }
  if (!data.has_data || data.type != MMDB_DATA_TYPE_MAP) return kit::Errorf("record is not a map");
  if (kit::Error err = ReadCity(found.entry, language, city)) return err;
  if (kit::Error err = ReadProvince(found.entry, language, city)) return err;
  if (kit::Error err = ReadCountry(found.entry, language, city)) return err;
  if (kit::Error err = ReadLocation(found.entry, city)) return err;
  return city;
}

}  // namespace geoip
