// The one-time import of an older collector's registry.
//
// The old registry directory holds snapshots named "<txid>.json" (a JSON
// array of entries, each with its key under "_key") and an operation log
// "log.json" (pairs of an action {"op","id"} and an operation {"k","v"} or
// {"k"}). The newest snapshot is read, the log is replayed over it in
// transaction order, and the file entries become file states written with
// the store's row writer. A marker file in the data directory makes the
// import run once; faults of the old files are counted, logged and skipped.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "basis/file/safe_file_rotate.h"
#include "basis/filepath/filepath.h"
#include "basis/metric/metric_list.h"
#include "platform/osenv/env.h"
#include "platform/osenv/error.h"
#include "basis/typeconv/typeconv.h"
#include "brisa/api.h"
#include "brisa/describe.h"
#include "brisa/value.h"
#include "checkpointer/checkpointer.h"
#include "common/file/file.h"

namespace checkpointer {

// Turns an old registry into rows of this store by way of a map of JSON values by key.
// MigrateOldagentCheckpoint checks the marker and calls Migrate; the readers do not know the map
// but hand what they decode to lambdas in Migrate, which share the map and the last applied
// transaction id. The snapshot has to be read before the log, because its txid decides where the
// replay begins. Conversion to file states waits for both, so an entry the log removed is not
// converted. A failed marker check, commit or marker write is returned to the caller.
struct LogAction {
  std::string Op;
  uint64_t Id = 0;
};
BRISA_DESCRIBE_BEGIN(LogAction, "checkpointer.logAction")
  BRISA_FIELD(Op, R"(json:"op")")
  BRISA_FIELD(Id, R"(json:"id")")
BRISA_DESCRIBE_END()

struct OpSet {
  std::string K;
  // Kept as a generic JSON value, like a snapshot entry, so that both sources fill the same map
  // and Migrate converts them in one place.
  brisa::Value V;
};
BRISA_DESCRIBE_BEGIN(OpSet, "checkpointer.opSet")
  BRISA_FIELD(K, R"(json:"k")")
  BRISA_FIELD(V, R"(json:"v")")
BRISA_DESCRIBE_END()

struct OpRemove {
  std::string K;
};
BRISA_DESCRIBE_BEGIN(OpRemove, "checkpointer.opRemove")
  BRISA_FIELD(K, R"(json:"k")")
BRISA_DESCRIBE_END()

struct TempMigrateInfo {
  // Information for a reader of the marker; the import itself tests just whether the marker
  // exists, with Stat, and does not parse it.
  std::string MigrateTime;
};
BRISA_DESCRIBE_BEGIN(TempMigrateInfo, "checkpointer.tempMigrateInfo")
  BRISA_FIELD(MigrateTime, R"(json:"migrate_time")")
BRISA_DESCRIBE_END()

namespace {

// What a key must start with to be imported; the rest of it becomes the state's id, so
// "oldagent::logs::native::abc" gives "abc".
constexpr std::string_view kFilePrefix = "oldagent::logs::native::";

using Entries = std::map<std::string, brisa::Value>;
using Op = std::variant<OpSet, OpRemove>;

// For log lines: a value that cannot be marshalled yields the error's message in its place, so
// logging a bad entry needs no error path of its own.
std::string Text(const brisa::Value& v) {
  kit::Result<std::string> s = brisa::CompatConfig.Marshal(v);
  return s ? *s : s.error().Message();
}

// Doubled braces are literal ones in fmt, so a set of key a to 1 reads {K:a V:1}. With two
// alternatives in Op, whatever is not an OpSet is read as an OpRemove.
std::string Text(const Op& op) {
  if (const OpSet* s = std::get_if<OpSet>(&op)) return fmt::format("{{K:{} V:{}}}", s->K, Text(s->V));
  return fmt::format("{{K:{}}}", std::get<OpRemove>(op).K);
}

struct TxidJsonFile {
  uint64_t txid = 0;
  std::string path;
};

// The regular files "<txid>.json" of `dir`, by txid (names in byte order
// among equal txids). `pattern` is "<dir>/*.json", for the log lines: the
// candidates are the names that pattern matches, hidden names excepted.
std::vector<TxidJsonFile> ListTxidJsonFiles(const logp::Logger& log, osenv::Env& env, const std::string& dir,
                                            const std::string& pattern) {
  log.Debugf("list txid json files: {} started", pattern);
  std::vector<TxidJsonFile> out;
  std::vector<std::string> names;
  kit::Result<std::vector<osenv::DirEntry>> entries = env.ListDir(dir);
  // A failed listing leaves names empty and falls through, so the caller sees the same empty
  // result as for a directory without snapshots.
  if (!entries) {
    // A registry that is not there has no snapshots; that is no fault.
    if (!osenv::IsNotExist(entries.error())) {
      metric::TxidJsonFileGlobFail.Add(1);
      log.Errorf("glob txid json files: {} fail: {}", pattern, entries.error());
    }
  } else {
    for (const osenv::DirEntry& e : *entries) {
      // The size test comes first: it makes front() valid and leaves at least one character before
      // ".json".
      if (e.name.size() > 5 && e.name.front() != '.' && e.name.ends_with(".json")) names.push_back(e.name);
    }
  }
  // Fixes the order among equal txids, which the stable sort below keeps: "007.json" comes before
  // "7.json", so of these two the caller takes "7.json".
  std::sort(names.begin(), names.end());
  for (const std::string& base : names) {
    std::string path = filepath::Join(filepath::kHostFlavor, {dir, base});
    // Lstat does not follow links, so a symbolic link named "5.json" is turned away below as not
    // regular, even when it points to a regular file.
    kit::Result<osenv::FileInfo> st = env.Lstat(path);
    if (!st) {
      metric::TxidJsonFileLstatFail.Add(1);
      log.Errorf("lstat txid json file: {} fail: {}", path, st.error());
      continue;
    }
    if (!st->IsRegular()) {
      metric::TxidJsonFileIsNotRegular.Add(1);
      log.Errorf("txid json file: {} is not a regular file", path);
      continue;
    }
    // These names match the pattern but hold no txid; without this line they would be counted as
    // parse failures. The test follows the file checks, so a log.json that is not a regular file
    // is still reported here.
    if (base == "log.json" || base == "meta.json") continue;
    std::string_view num = std::string_view(base).substr(0, base.size() - 5);
    uint64_t txid = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), txid);
    // from_chars stops at the first character that is no digit and reports success for what it
    // read, so the end has to be compared too: "12a" would otherwise pass as 12. A sign or a
    // leading space fails as invalid, and 18446744073709551616, one above the largest uint64_t, as
    // out of range.
    if (ec != std::errc() || end != num.data() + num.size()) {
      metric::TxidJsonFileParseUintFail.Add(1);
      log.Errorf("parse txid json file: {} fail: strconv.ParseUint: parsing \"{}\": {}", path, num,
                 ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
      continue;
    }
    out.push_back(TxidJsonFile{txid, std::move(path)});
  }
  // Compares numbers, not names: in byte order "10.json" precedes "9.json", but here 10 ends up
  // last, where the caller looks for the newest.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.txid < b.txid; });
  log.Debugf("list txid json files: {} finished", pattern);
  return out;
}

// Hands over the entries of one snapshot in array order. The whole array is decoded and checked
// before the first call of on_entry, so one element that is not an object rejects the file with
// nothing handed over, whereas an object with a missing or unusable "_key" costs just that entry.
void ReadTxidJsonFile(const logp::Logger& log, brisa::Reader* r,
                      const std::function<void(std::string, brisa::Value)>& on_entry) {
  log.Debugf("read txid json file started");
  brisa::api::StreamDecoder dec = brisa::CompatConfig.NewDecoder(r);
  brisa::Value all;
  kit::Error err = dec.DecodeInto(&all);
  if (!err && !all.is_array())
    err = kit::Error::New("json: cannot unmarshal non-array value into []map[string]interface {}");
  if (!err) {
    // A pass of its own, ahead of the one that moves values out, so that the second pass may
    // dereference if_object() unchecked.
    for (const brisa::Value& v : *all.if_array()) {
      if (!v.is_object()) {
        err = kit::Error::New("json: cannot unmarshal non-object value into map[string]interface {}");
        break;
      }
    }
  }
  if (err) {
    metric::TxidJsonFileDecodeValuesFail.Add(1);
    log.Errorf("decode values fail: {}", err);
    return;
  }
  for (brisa::Value& v : *all.if_array()) {
    brisa::Value::Object& obj = *v.if_object();
    auto key = obj.find("_key");
    if (key == obj.end()) {
      metric::TxidJsonFileKeyNotExists.Add(1);
      log.Errorf("_key not exist in value: {}", Text(v));
      continue;
    }
    if (!key->second.is_string()) {
      log.Errorf("_key not string in value: {}", Text(v));
      metric::TxidJsonFileKeyNotString.Add(1);
      continue;
    }
    // Copied before the erase, which destroys the string that key points to.
    std::string k = *key->second.if_string();
    obj.erase(key);
    on_entry(std::move(k), std::move(v));
  }
  log.Debugf("read txid json file finished");
}

// Returns the txid the log replay continues from. Without a snapshot that is 0, so the replay then
// accepts a log whose first operation has id 1.
uint64_t HandleTxidJsonFile(const logp::Logger& log, osenv::Env& env, const std::string& dir,
                            const std::function<void(std::string, brisa::Value)>& on_entry) {
  const std::string pattern = filepath::Join(filepath::kHostFlavor, {dir, "*.json"});
  std::vector<TxidJsonFile> files = ListTxidJsonFiles(log, env, dir, pattern);
  if (files.empty()) {
    log.Infof("txid json files of glob_path: {} not exists", pattern);
    return 0;
  }
  std::string list;
  for (const auto& f : files) list += fmt::format("{}{{txid:{} path:{}}}", list.empty() ? "" : " ", f.txid, f.path);
  log.Infof("txid json files of glob_path: {} are: [{}]", pattern, list);
  // The list is sorted by txid and not empty here, so its last element is the newest snapshot;
  // older ones are not tried, even when this one cannot be opened.
  const TxidJsonFile& active = files.back();
  log.Infof("active txid json file is: {{txid:{} path:{}}}", active.txid, active.path);
  kit::Result<file::File> f = file::ReadOpen(active.path, env);
  if (!f) {
    log.Errorf("open txid json file: {} fail: {}", active.path, f.error());
    metric::TxidJsonFileOpenFail.Add(1);
    return 0;
  }
  file::ByteSource r(&*f);
  ReadTxidJsonFile(log, &r, on_entry);
  return active.txid;
}

// Reads the log as a stream of JSON values taken two at a time, the action first, since its op
// decides the type the second is decoded into. An error from on_op is logged and reading goes on.
void ReadLogJsonFile(const logp::Logger& log, brisa::Reader* r,
                     const std::function<kit::Error(const Op&, uint64_t)>& on_op) {
  log.Infof("read log json file started");
  brisa::api::StreamDecoder dec = brisa::CompatConfig.NewDecoder(r);
  while (dec.More()) {
    // Declared inside the loop, so each record starts from an empty Op and Id 0 and takes nothing
    // over from the one before.
    LogAction action;
    if (kit::Error err = dec.DecodeInto(&action)) {
      metric::LogJsonFileDecodeLogactionFail.Add(1);
      log.Errorf("decode logaction fail: {}", err);
      continue;  // the decoder has failed: More ends the loop
    }
    kit::Error err;
    Op op;
    bool known = true;
    if (action.Op == "set") {
      OpSet s;
      err = dec.DecodeInto(&s);
      op = std::move(s);
    } else if (action.Op == "remove") {
      OpRemove rm;
      err = dec.DecodeInto(&rm);
      op = std::move(rm);
    } else {
      // The operation of an unknown action must still be consumed, or the next round would decode
      // it as an action and the pairs would be out of step.
      brisa::Value discard;
      err = dec.DecodeInto(&discard);
      known = false;
    }
    if (err) {
      // A half-read operation (the cut last line of a log that was being
      // written) is not applied: it could only replace a good entry with a
      // damaged one.
      metric::LogJsonFileDecodeOpFail.Add(1);
      log.Errorf("decode op: {} fail: {}", action.Op, err);
      continue;
    }
    // An unknown operation does not reach on_op, so the transaction id in Migrate stays where it
    // was: with 7 applied and an unknown operation 8, a following 9 is refused as a gap.
    if (!known) {
      metric::LogJsonFileUnknownOp.Add(1);
      log.Errorf("unknown op");
      continue;
    }
    if (kit::Error herr = on_op(op, action.Id)) {
      log.Errorf("handle op: {} and logaction: {{Op:{} Id:{}}} fail: {}", Text(op), action.Op, action.Id, herr);
    }
  }
  log.Infof("read log json file finished");
}

void HandleLogJsonFile(const logp::Logger& log, osenv::Env& env, const std::string& path,
                       const std::function<kit::Error(const Op&, uint64_t)>& on_op) {
  kit::Result<file::File> f = file::ReadOpen(path, env);
  if (!f) {
    // A registry without a log is no fault: the snapshot stands as it is, and no failure is
    // counted.
    if (osenv::IsNotExist(f.error())) {
      log.Infof("log json file: {} not exists", path);
    } else {
      metric::LogJsonFileOpenFail.Add(1);
      log.Errorf("open log json file: {} fail: {}", path, f.error());
    }
    return;
  }
  log.Infof("log json file: {} exists", path);
  file::ByteSource r(&*f);
  ReadLogJsonFile(log, &r, on_op);
}

// "2006.01.02 15:04:05" in local time.
std::string MigrateTimeText(kit::WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 print as 2024.05.
  return fmt::format("{:04}.{:02}.{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Writes the marker in one step (a crash leaves none or the whole file).
// The marker stops every later import: it must not outlive a power cut that
// the imported rows do not survive, so it is written only after they are on
// disk, and made durable itself before the import counts as done.
kit::Error CreateMigrateFile(const logp::Logger& log, osenv::Env& env, const std::string& path, kit::WallTime now) {
  TempMigrateInfo info{MigrateTimeText(now)};
  kit::Result<std::string> text = brisa::CompatConfig.MarshalIndent(info, "", "\t");
  if (!text) {
    return kit::Error::New(
        fmt::format("json marshal migrate info: {{MigrateTime:{}}} fail: {}", info.MigrateTime, text.error()));
  }
  if (kit::Error err = basisfile::WriteFileAtomic(env, path, *text, {.perm = 0644, .temp_path = {}})) {
    // The failed step just picks the verb of the message; an error of another type gives a null
    // pointer and reads as "write".
    const basisfile::ReplaceError* re = kit::As<basisfile::ReplaceError>(err);
    const bool create = re != nullptr && re->step() == basisfile::ReplaceStep::kCreate;
    return kit::Errorf("{} migrate file: {} fail: {}", create ? "create" : "write", path, err);
  }
  log.Infof("create migrate file: {} successfully", path);
  return {};
}

}  // namespace

// Runs the import unless the marker exists. An error of Migrate returns before the marker is
// written, so a later call tries again.
kit::Error Checkpointer::MigrateOldagentCheckpoint(const std::string& old_dir) {
  std::string marker = filepath::Join(filepath::kHostFlavor, {opts_.data_dir, kMigrateFileName});
  kit::Result<osenv::FileInfo> st = opts_.env->Stat(marker);
  if (st) {
    logger_.Infof("migrate file: {} already exists, skip migrate oldagent checkpoint", marker);
    return {};
  }
  // Any other failure leaves open whether the import has run, so it is returned instead of being
  // taken for a missing marker.
  if (!osenv::IsNotExist(st.error())) {
    return kit::Errorf("stat migrate file: {} fail: {}", marker, st.error());
  }
  logger_.Infof("migrate file: {} not exists, starting migrate oldagent checkpoint...", marker);
  if (kit::Error err = Migrate(old_dir)) {
    logger_.Errorf("migrate file: {} not exists, migrate oldagent checkpoint fail: {}", marker, err);
    return err;
  }
  logger_.Infof("migrate file: {} not exists, migrate oldagent checkpoint finished", marker);
  // Also reached when there was nothing to import: a registry that is missing or holds no usable
  // entry is marked as done too.
  return CreateMigrateFile(logger_, *opts_.env, marker, clock_.WallNow());
}

// Builds the final map in memory and writes it with one CommitDB call. The readers call the
// lambdas before they return, so capturing the locals by reference is sound.
kit::Error Checkpointer::Migrate(const std::string& old_dir) {
  Entries entries;
  uint64_t active = HandleTxidJsonFile(logger_, *opts_.env, old_dir, [&](std::string key, brisa::Value entry) {
    // If a key occurs twice in the snapshot, the later entry replaces the earlier.
    entries.insert_or_assign(std::move(key), std::move(entry));
  });

  HandleLogJsonFile(logger_, *opts_.env, filepath::Join(filepath::kHostFlavor, {old_dir, "log.json"}),
                    [&](const Op& op, uint64_t id) -> kit::Error {
                      if (id <= active) return {};  // already in the snapshot
                      // Ids must follow without a gap, as a lost operation could leave an entry in
                      // a wrong state. With active at 7, 8 is applied and 10 is then refused;
                      // active stays at 8, so 11 is refused as well. A repeated 8 is skipped by
                      // the test above.
                      if (id != active + 1) {
                        metric::InvalidTxidSequenceNumber.Add(1);
                        return kit::Errorf("invalid txid sequence number, current txid is: {}, active txid is: {}", id,
                                           active);
                      }
                      active = id;
                      if (const OpSet* s = std::get_if<OpSet>(&op)) {
                        entries.insert_or_assign(s->K, s->V);
                      } else {
                        // Removing a key that is not in the map does nothing and still counts as
                        // applied.
                        entries.erase(std::get<OpRemove>(op).K);
                      }
                      return {};
                    });
  // The guard saves building the text of the whole map when debug lines are off.
  if (logger_.IsDebug()) {
    std::string all;
    for (const auto& [k, v] : entries) all += fmt::format("{}{}:{}", all.empty() ? "" : " ", k, Text(v));
    logger_.Debugf("loaded file states are: map[{}]", all);
  }

  StateMap states;
  for (const auto& [key, entry] : entries) {
    if (!key.starts_with(kFilePrefix)) {
      metric::MigrateKeyNotHasPrefix.Add(1);
      logger_.Errorf("key does not have prefix: {}, key is: {}, entry is: {}", kFilePrefix, key, Text(entry));
      continue;
    }
    file::State st;
    if (kit::Error err = typeconv::Convert(&st, entry)) {
      metric::MigrateConvertFail.Add(1);
      logger_.Errorf("convert entry to file state fail: {}, key is: {}, entry is: {}", err, key, Text(entry));
      continue;
    }
    // Set after Convert, so the id from the key wins over any the entry carried.
    st.Id = key.substr(kFilePrefix.size());
    // The map key is a copy: moving st.Id itself into the key could leave the stored state without
    // its id.
    std::string id = st.Id;
    states.insert_or_assign(std::move(id), std::move(st));
  }
  // Success, not an error, so the caller goes on to write the marker.
  if (states.empty()) {
    logger_.Infof("0 file states to migrate");
    return {};
  }
  logger_.Infof("{} file states to migrate", states.size());
  if (logger_.IsDebug()) {
    std::string all;
    for (const auto& [k, v] : states) all += fmt::format("{}{}:{}", all.empty() ? "" : " ", k, v.String());
    logger_.Debugf("migrated file states are: map[{}]", all);
  }
  // Writes directly instead of through Commit, whose states wait for a flush, because the caller
  // creates the marker as soon as this returns.
  if (kit::Error err = CommitDB(states, /*durable=*/true)) {
    metric::MigrateCommitDbFail.Add(1);
    logger_.Errorf("commit db fail: {}", err);
    return err;
  }
  logger_.Infof("commit db successfully");
  return {};
}

}  // namespace checkpointer
