#include "basis/file/date_rotator.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace basisfile {

namespace fs = std::filesystem;

std::string LocalDate(TimePoint t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return std::string(buf, n);
}

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t ParseDecimal(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

DateRotator::DateRotator(std::string path, std::string extension,
                         std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), extension_("." + std::move(extension)) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    base_prefix_ = path + "-";
  } else {
    dir_ = slash == 0 ? "/" : path.substr(0, slash);
    base_prefix_ = path.substr(slash + 1) + "-";
  }
  prefix_ = path + "-";
  current_ = prefix_ + LocalDate(clock_->Now()) + extension_;

  auto files = ListFiles();
  if (!files || files->empty()) return;
  SortByOrder(*files);
  current_ = files->back();
}

std::optional<LogOrder> DateRotator::OrderOf(std::string_view path) const {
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
  if (!day.ok()) return std::nullopt;
  LogOrder order{ymd, 0};
  if (middle.size() == 8) return order;
  // "-N": a decimal index from 1 up, as Rotate writes it.
  std::string_view index = middle.substr(9);
  if (middle[8] != '-' || !AllDigits(index) || index[0] == '0' || index.size() > 18) {
    return std::nullopt;
  }
  order.index = ParseDecimal(index);
  return order;
}

kit::Result<std::vector<std::string>> DateRotator::ListFiles() const {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return kit::Error::New(fmt::format("open directory {}: {}", dir_, ec.message()));
  }
  std::string dir_part = prefix_.substr(0, prefix_.size() - base_prefix_.size());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.compare(0, base_prefix_.size(), base_prefix_) != 0) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string full = dir_part + name;
    if (OrderOf(full)) out.push_back(std::move(full));
  }
  if (ec) return kit::Error::New(fmt::format("read directory {}: {}", dir_, ec.message()));
  return out;
}

void DateRotator::SortByOrder(std::vector<std::string>& paths) const {
  std::vector<std::pair<LogOrder, std::string>> keyed;
  keyed.reserve(paths.size());
  for (auto& p : paths) keyed.emplace_back(OrderOf(p).value_or(LogOrder{}), std::move(p));
  std::sort(keyed.begin(), keyed.end());
  paths.clear();
  for (auto& [order, p] : keyed) paths.push_back(std::move(p));
}

std::vector<std::string> DateRotator::RotatedFiles() const {
  auto files = ListFiles();
  if (!files) return {};
  std::erase(*files, current_);
  SortByOrder(*files);
  return std::move(*files);
}

kit::Error DateRotator::Rotate(RotateReason /*reason*/, TimePoint t) {
  std::string date = LocalDate(t);
  auto files = ListFiles();
  if (!files) return kit::Errorf("failed to get possible files: {}", files.error());
  int ymd = std::stoi(date);
  std::optional<int64_t> last;
  for (const auto& f : *files) {
    auto order = OrderOf(f);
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
