// The service-label registry.
//
// Records which machine-group labels were seen for which account of which
// service: service name -> account id -> label -> expiry time. With dynamic
// labels on (output.quill.enable_dynamic_machine_group_label), a label
// expires machine_group_label_ttl after it was last added and is dropped on
// the next Add, Clone or JsonString; with them off a label never expires
// (its expiry is the zero time).
//
// Thread safety: every method may be called from any thread. Clone and
// JsonString take the write lock, since both may drop expired labels.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "typeconv/time.h"
#include "kit/duration.h"

namespace data {

using LabelExpiry = std::map<std::string, typeconv::Time>;          // label -> expiry
using AccountLabels = std::map<std::string, LabelExpiry>;           // account -> labels
using ServiceAccountLabels = std::map<std::string, AccountLabels>;  // service -> accounts

class ServiceNameAccountIDMachineGroupLabels {
 public:
  using Clock = std::function<typeconv::Time()>;

  // `clock` gives the current time (the wall clock when empty).
  explicit ServiceNameAccountIDMachineGroupLabels(Clock clock = {});
  ServiceNameAccountIDMachineGroupLabels(const ServiceNameAccountIDMachineGroupLabels&) = delete;
  ServiceNameAccountIDMachineGroupLabels& operator=(const ServiceNameAccountIDMachineGroupLabels&) = delete;

  // Sets the two tenant settings that govern expiry.
  void Configure(bool enable_dynamic_label, kit::Duration ttl);

  // Records (or renews) a label of an account of a service.
  void Add(const std::string& service, const std::string& account, const std::string& label);
  // A deep copy of the live labels.
  ServiceAccountLabels Clone();
  // The live labels as JSON indented by two spaces; expiry times as RFC 3339
  // text (the zero time for labels that never expire).
  std::string JsonString();

 private:
  void CleanExpiredLocked();

  std::mutex mu_;
  Clock clock_;
  bool enable_dynamic_ = false;
  kit::Duration ttl_{0};
  ServiceAccountLabels labels_;
};

}  // namespace data
