/*
 * Chooses the names of log files from a date and an index and finds the ones that exist. OrderOf
 * is the centre: it parses a path into a sort key or rejects it, ListFiles uses it as a filter,
 * SortByOrder as the key, and Rotate to find the highest index of a day. The constructor and
 * Rotate set current_; nothing here creates, renames or deletes a file. The directory is listed
 * anew on each query, so files made or removed by others are noticed.
 */
#include "basis/file/date_rotator.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/osenv/error.h"

namespace basisfile {

std::string LocalDate(kit::WallTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return std::string(buf, n);
}

namespace {

bool AllDigits(std::string_view s) {
  // all_of is true for an empty range, so emptiness is tested separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and at most 18 of them, which always fit an int64_t; OrderOf checks both
// before calling.
int64_t ParseDecimal(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

DateRotator::DateRotator(std::string path, std::string extension, kit::Clock& clock, osenv::Env& env)
    : env_(env), extension_("." + std::move(extension)) {
  // For "/var/log/app" the directory is "/var/log" and the base prefix "app-"; for "/app" the
  // directory is "/".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    base_prefix_ = path + "-";
  } else {
    dir_ = slash == 0 ? "/" : path.substr(0, slash);
    base_prefix_ = path.substr(slash + 1) + "-";
  }
  prefix_ = path + "-";
  current_ = prefix_ + LocalDate(clock.WallNow()) + extension_;

  auto files = ListFiles();
  if (!files || files->empty()) return;
  SortByOrder(*files);
  // The newest file wins even if it is from an earlier day; today's name set above stays only when
  // nothing was found.
  current_ = files->back();
}

std::optional<LogOrder> DateRotator::OrderOf(std::string_view path) const {
  // The length test comes first, so prefix and extension cannot overlap and the subtraction below
  // cannot wrap.
  if (path.size() < prefix_.size() + extension_.size() || path.substr(0, prefix_.size()) != prefix_ ||
      path.substr(path.size() - extension_.size()) != extension_) {
    return std::nullopt;
  }
  std::string_view middle = path.substr(prefix_.size(), path.size() - prefix_.size() - extension_.size());
  if (middle.size() < 8) return std::nullopt;
  std::string_view date = middle.substr(0, 8);
  if (!AllDigits(date)) return std::nullopt;
  int ymd = static_cast<int>(ParseDecimal(date));
  std::chrono::year_month_day day{std::chrono::year(ymd / 10000),
                                  std::chrono::month(static_cast<unsigned>(ymd / 100 % 100)),
                                  std::chrono::day(static_cast<unsigned>(ymd % 100))};
  // Eight digits are not enough: 20240230 is refused because that day does not exist.
  if (!day.ok()) return std::nullopt;
  LogOrder order{ymd, 0};
  if (middle.size() == 8) return order;
  // "-N": a decimal index from 1 up, as Rotate writes it.
  std::string_view index = middle.substr(9);
  // AllDigits rejects an empty index before index[0] is read. Up to 18 digits leave room for the
  // value and for adding one in Rotate.
  if (middle[8] != '-' || !AllDigits(index) || index[0] == '0' || index.size() > 18) {
    return std::nullopt;
  }
  order.index = ParseDecimal(index);
  return order;
}

kit::Result<std::vector<std::string>> DateRotator::ListFiles() const {
  std::vector<std::string> out;
  auto entries = env_.ListDir(dir_);
  if (!entries) {
    if (osenv::IsNotExist(entries.error())) return out;
    return entries.error();
  }
  // The part of the path before the base name, slash included, or empty. Using dir_ instead would
  // give "./app-..." for a bare name, which OrderOf would not recognise.
  std::string dir_part = prefix_.substr(0, prefix_.size() - base_prefix_.size());
  for (const osenv::DirEntry& e : *entries) {
    if (e.name.compare(0, base_prefix_.size(), base_prefix_) != 0) continue;
    if (e.type == osenv::FileType::kDirectory) continue;
    if (e.type == osenv::FileType::kSymlink) {
      // A link counts as what it names.
      auto info = env_.Stat(dir_part + e.name);
      if (info && info->IsDir()) continue;
    }
    std::string full = dir_part + e.name;
    if (OrderOf(full)) out.push_back(std::move(full));
  }
  return out;
}

void DateRotator::SortByOrder(std::vector<std::string>& paths) const {
  std::vector<std::pair<LogOrder, std::string>> keyed;
  keyed.reserve(paths.size());
  // OrderOf reads p before its text is taken, as std::move alone moves nothing. Keys compare by
  // number, so index 10 sorts after 9.
  for (auto& p : paths) keyed.emplace_back(OrderOf(p).value_or(LogOrder{}), std::move(p));
  std::sort(keyed.begin(), keyed.end());
  paths.clear();
  for (auto& [order, p] : keyed) paths.push_back(std::move(p));
}

std::vector<std::string> DateRotator::RotatedFiles() const {
  auto files = ListFiles();
  if (!files) return {};
  // Leaves out the active file, so a caller that deletes from this list cannot remove it.
  std::erase(*files, current_);
  SortByOrder(*files);
  return std::move(*files);
}

kit::Error DateRotator::Rotate(RotateReason /*reason*/, kit::WallTime t) {
  std::string date = LocalDate(t);
  auto files = ListFiles();
  if (!files) return kit::Errorf("failed to get possible files: {}", files.error());
  int ymd = std::stoi(date);
  std::optional<int64_t> last;
  for (const auto& f : *files) {
    auto order = OrderOf(f);
    // The unindexed file counts as index 0. With indexes 0, 1 and 3 present the next is 4; gaps
    // are not filled.
    if (order && order->date == ymd && (!last || order->index > *last)) last = order->index;
  }
  if (!last) {
    current_ = prefix_ + date + extension_;
  } else {
    current_ = fmt::format("{}{}-{}{}", prefix_, date, *last + 1, extension_);
  }
  return {};
}

}  // namespace basisfile
