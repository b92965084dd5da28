/*
 * Lets a rule describe itself: as JSON text, as copies of its resolved paths, and by its topic,
 * input and log types.
 */
#include "common/model/config.h"

#include <algorithm>
#include <cctype>

#include "brisa/api.h"

namespace model {

std::string Config::JsonString() const {
  auto r = brisa::CompatConfig.Marshal(*this);
  if (!r.ok()) return r.error().Message();
  return std::move(r).value();
}

std::vector<std::string> Config::ClonePaths() const { return HandledPaths; }

std::vector<std::string> Config::CloneExcludePaths() const { return HandledExcludePaths; }

bool Config::IsLogTopicType() const {
  static constexpr std::string_view kLog = kTopicTypeLog;
  // This form of std::equal compares lengths too, so "LOG" matches while "logs" and an empty type
  // do not; kLog must stay lower case.
  return std::equal(TopicType.begin(), TopicType.end(), kLog.begin(), kLog.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool Config::IsSyslog() const { return InputType == kInputTypeExtra && LogType == kLogTypeSyslog; }

bool Config::IsJournalLog() const { return InputType == kInputTypeExtra && LogType == kLogTypeJournal; }

}  // namespace model
