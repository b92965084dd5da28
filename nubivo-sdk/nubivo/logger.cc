/*
 * Joins the values of a log entry into one text before taking the logger's mutex, so the lock
 * covers just the stream write or the list append and entries from several threads do not mix.
 */
#include "nubivo-sdk/nubivo/logger.h"

#include <chrono>
#include <ctime>
#include <iostream>

namespace nubivo {

void DefaultLogger::Log(const std::vector<std::string>& values) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) line += " ";
    line += values[i];
  }
  line += "\n";
  std::lock_guard<std::mutex> l(mu_);
  *out_ << line << std::flush;
}

std::shared_ptr<Logger> NewDefaultLogger() { return std::make_shared<DefaultLogger>(std::cout); }

void MemoryLogger::Log(const std::vector<std::string>& values) {
  std::string entry;
  for (const std::string& v : values) entry += (entry.empty() ? "" : " ") + v;
  std::lock_guard<std::mutex> l(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> MemoryLogger::Entries() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_;
}

std::string MemoryLogger::Text() const {
  std::string out;
  // Entries takes the lock and returns a copy; locking mu_ here as well would deadlock, as
  // std::mutex is not recursive.
  for (const std::string& e : Entries()) out += e + "\n";
  return out;
}

}  // namespace nubivo
