// The interfaces of record processors and metric processors, and the
// constructors the registries hold (registry.h).
//
// A processor edits a record in place. Run returns:
//   {event, no error}  the record goes on to the next processor;
//   {null, no error}   the record is dropped (not an error);
//   {any, error}       the record failed; the caller counts it.
// A chain belongs to one task, or is run under the global chain's mutex
// (yaml_processors.h). The record processors keep their scratch state per
// thread all the same, so one instance may also be run from several tasks
// at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "basis/config/config.h"
#include "basis/logp/alarm_logger.h"
#include "common/config.h"
#include "common/message/event.h"
#include "common/model/chain_share.h"
#include "common/model/pipeline_config.h"
#include "kit/timer.h"
#include "kit/result.h"
#include "lib/prompbmarshal/prompbmarshal.h"

namespace host {
struct Identity;
}
namespace credentials {
class ProviderMap;
}
namespace data {
class QcmMetadataCache;
}

namespace osenv {
class Env;
}

namespace processors {

class GlobalChain;
class Registry;

struct RunResult {
  message::Event* Event = nullptr;
  kit::Error Err;
};

class Processor {
 public:
  virtual ~Processor() = default;
  virtual RunResult Run(message::Event* event) = 0;
  // A readable form for logs.
  virtual std::string String() const = 0;
  // The pipeline stops: a Run that waits (a rate limit's wait) ends its wait
  // at once and lets its record go on, and later calls no longer wait. Safe
  // from any thread, also while Run runs on others. Processors that never
  // wait keep this default.
  virtual void Stop() {}
  // Whether the processor exists to hide record values (it masks, digests
  // or encrypts them): "deidentify", "desensitize", "kms_encrypt".
  virtual bool Protects() const { return false; }
  // From now on the processor's failure reports (alarms and log lines)
  // carry no record text: they name the processor, the field and the
  // value's length instead, since they reach the agent's log and the
  // tenant's status topic before a protecting processor later on can act.
  // The chain builder calls it before the chain runs (processors.h);
  // processors whose reports never carry record text keep this default.
  virtual void HideRecordText() {}
};

// Implemented by processors that add fields: the number of fields they
// expect to add to a record, a capacity hint for the record's builder.
class Number {
 public:
  virtual ~Number() = default;
  virtual int Num() const = 0;
};

struct MetricRunResult {
  prompbmarshal::WriteRequest* Request = nullptr;
  kit::Error Err;
};

class MetricProcessor {
 public:
  virtual ~MetricProcessor() = default;
  virtual MetricRunResult Run(prompbmarshal::WriteRequest* request) = 0;
  virtual std::string String() const = 0;
};

using ProcessorPtr = std::unique_ptr<Processor>;
using MetricProcessorPtr = std::unique_ptr<MetricProcessor>;

// What a factory builds a processor with besides its own tree: the same
// for every processor of one chain, handed down by the chain's builder (the
// composition root for the global chain, the harvester's environment for a
// rule's). The pointers must outlive the processors built.
struct Context {
  // The alarm logger of the rule or of the agent.
  logp::AlarmLogger log{};
  // The agent's settings: the json processor's first hint, the delimiter's
  // defaults of preserve_others and expand_others, the rate limiter's
  // largest record.
  const common::Config* settings = &common::BuiltInDefaults();
  // The time of the rate limiter's bucket.
  kit::Clock* clock = &kit::SystemClock();
  // The environment variables add_kvs' "${NAME}" values read, that
  // kms_encrypt's key-service session reads, and that strp_time reads the
  // host's time zone from; null where none is handed (such a value,
  // kms_encrypt and strp_time then fail to build).
  osenv::Env* env = nullptr;
  // The tenants whose credentials kms_encrypt fetches its key with; null
  // where none are set up (kms_encrypt then fails to build).
  credentials::ProviderMap* tenants = nullptr;
  // The host identity add_kvs' "metadata:host" and "metadata:host_ip"
  // values read; null where none is handed (those values are then empty).
  const host::Identity* host = nullptr;
  // The instance metadata the metric processor processor_appender's
  // literal values are looked up in; null where none is handed (the
  // literals then stand for themselves).
  const data::QcmMetadataCache* metadata = nullptr;
  // What the chains built from one build of a rule's processor
  // configuration share (model::ChainShare), for a value made once per
  // build rather than once per chain; null where a chain is built on its
  // own (the global chain).
  model::ChainShare* share = nullptr;
  // The registry the chain's processors are found in by name (registry.h);
  // null knows no name.
  const Registry* registry = nullptr;
  // The agent's global chain (yaml_processors.h), which runs after every
  // rule's chain: a protecting processor in it makes a rule's chain hide
  // record text (processors.h). Null where there is none.
  const GlobalChain* global = nullptr;
  // The agent-level alarms (model::NewAgentRuleContext): the global chain's
  // alarm logger raises them; null: it raises none.
  std::shared_ptr<const model::RuleContext> agent_alarms = nullptr;
};

// Builds a processor from its configuration tree (the sub-tree under its
// name, read directly: the tree's texts were escaped for exactly one
// reading) and the chain's context.
using Factory = std::function<kit::Result<ProcessorPtr>(const config::C& tree, const Context& ctx)>;
// The same for a metric processor.
using MetricFactory = std::function<kit::Result<MetricProcessorPtr>(const config::C& tree, const Context& ctx)>;

}  // namespace processors
