// Topic pipelines and the registry of running pipelines.
//
// A topic pipeline carries the log groups of one log topic from the
// harvesters to the log service and brings the outcome back as committed read
// positions. For one topic key it bundles a pipeline context, a producer (the
// harvesters' entry), an event loop, an output group and an acknowledger, and
// hands the pipeline configurations of its topic to the input that reads
// them. The reloader creates, starts, updates and stops pipelines; every
// pipeline made is registered under its topic key, where new harvesters look
// up its producer.
//
//   auto tp = pipeline::NewTopicPipeline(account, region, topic, *cfg, status);
//   (*tp)->Start({cfg});          // acker, output group, event loop; input
//   (*tp)->Update({cfg2});        // configurations changed by hash
//   (*tp)->Stop();                // everything withdrawn and stopped
//
// Start order: acknowledger, output group, event loop. Stop order: producer,
// output context closed, event loop (every buffered group handed out),
// output group (every batch reported), acknowledger (every report settled).
// Each of these, and every change of the input's configurations, is bounded
// by a time-out of the `pipeline` section whose expiry is a fatal stop, so
// neither may wait on the log service: withdrawing a configuration closes
// its Done first, which releases its harvesters waiting in Produce (their
// positions stay before the group not taken), and the closed output context
// ends the outputs' retries within `output.close_timeout`. Batches dropped
// then are not committed, nor anything after them. Configurations are
// always withdrawn from the input (under their old hash) before new ones
// are handed to it. A stopped pipeline is not started again; a second Stop
// is a fatal stop ("producer already closed").
//
// Thread safety: Start, Update and Stop of one pipeline are serialised by its
// mutex; different pipelines may be driven from different tasks at once.
// TopicPipelines is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "basis/logp/global.h"
#include "common/config.h"
#include "common/model/pipeline_config.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "monitor/metric/account_status.h"
#include "pipeline/acker/acker.h"
#include "pipeline/ctx/pipeline_context.h"
#include "pipeline/eventloop/eventloop.h"
#include "pipeline/inputs/input.h"
#include "pipeline/outputs/output_group.h"
#include "pipeline/producer/producer.h"

namespace pipeline {

class TopicPipelines;

// What a topic pipeline is built from besides its topic: the settings and
// the components it reaches. The maker gives every registry (the agent's
// composition root its own, tests theirs); each must
// outlive the pipeline.
struct Options {
  common::Pipeline Pipeline;
  common::EventLoop EventLoop;
  common::Output Output;
  // The event loop's timers. Must outlive the pipeline.
  kit::Clock* Clock = &kit::SystemClock();
  outputs::EndpointResolver ResolveEndpoint;
  std::string OutputName = "quill";
  const outputs::Registry* Outputs = nullptr;
  const acker::Registry* Ackers = nullptr;
  const inputs::Registry* Inputs = nullptr;
  TopicPipelines* Registry = nullptr;
  // The logger the pipeline's logger derives from.
  logp::Logger Root;
};

// The configurations handed to Start and Update.
using ConfigList = std::vector<std::shared_ptr<model::PipelineConfig>>;

class TopicPipeline {
 public:
  TopicPipeline(const TopicPipeline&) = delete;
  TopicPipeline& operator=(const TopicPipeline&) = delete;
  ~TopicPipeline();

  const std::string AccountID;
  const std::string TopicID;
  const std::string InputName;

  // Starts acknowledger, output group and event loop, then hands the
  // configurations to the input.
  void Start(const ConfigList& configs);
  // Withdraws the running configurations that are not in `configs` (by
  // hash) and hands over the new ones.
  void Update(const ConfigList& configs);
  // Withdraws every configuration, stops the components in order and
  // removes the pipeline's key from its registry.
  void Stop();

  // The harvesters' entry.
  const std::shared_ptr<producer::Producer>& Producer() const { return producer_; }
  const std::shared_ptr<ctx::PipelineContext>& PipelineContext() const { return pipeline_context_; }

 private:
  friend kit::Result<std::shared_ptr<TopicPipeline>> NewTopicPipeline(const std::string&, const std::string&,
                                                                      const std::string&, const model::PipelineConfig&,
                                                                      std::shared_ptr<metric::AccountStatus>, Options);
  TopicPipeline(std::string account_id, std::string topic_id, std::string input_name, Options opts);

  void UpdateInputs(const ConfigList& configs);
  void LogInputs(const ConfigList& configs);
  void HandleStopInputs();
  void HandleStartInputs();
  // Records `configs` in running_inputs_ (running) or removes them, then
  // finds the input that reads them. An empty input name, or one that names
  // no running input, is a fatal stop whose message starts with `verb`.
  std::shared_ptr<inputs::Input> MarkInputs(std::string_view verb, const inputs::ConfigMap& configs, bool running);
  void StartSharedComponents();
  void StopSharedComponents();
  std::string JoinInputIDs();

  Options opts_;
  // Serialises Start, Update and Stop; guards start_inputs_, stop_inputs_,
  // input_ids_ and the components' running state.
  std::mutex mutex_;
  inputs::ConfigMap start_inputs_;
  inputs::ConfigMap stop_inputs_;
  std::vector<std::string> input_ids_;

  // Guards running_inputs_ (written by MarkInputs).
  std::mutex running_inputs_locker_;
  inputs::ConfigMap running_inputs_;

  // Set when the pipeline is built, then only read; declared last, so they
  // are destroyed before the configuration maps.
  std::shared_ptr<ctx::PipelineContext> pipeline_context_;
  std::shared_ptr<producer::Producer> producer_;
  std::unique_ptr<eventloop::EventLoop> event_loop_;
  std::unique_ptr<outputs::OutputGroup> output_group_;
  std::unique_ptr<acker::Acker> acker_;
};

// Builds a pipeline for the topic and registers it under its key (replacing
// any pipeline there); starts nothing. `config` chooses the acknowledger
// (the rule's Acker map: its "type" names the kind, "quill" when it is not
// a non-empty text) and the input name. Errors of the output group and of
// the acknowledger are returned unchanged, and nothing is registered then.
kit::Result<std::shared_ptr<TopicPipeline>> NewTopicPipeline(const std::string& account_id, const std::string& region,
                                                             const std::string& topic_id,
                                                             const model::PipelineConfig& config,
                                                             std::shared_ptr<metric::AccountStatus> status_metric,
                                                             Options opts);

// The input that reads a configuration: "log" for input types 0 to 2, the
// rule's InputName for type 3, empty otherwise.
std::string GenInputName(const model::PipelineConfig& config);
// The topic key: "syslog::<topic>" for the input "syslog",
// "journal::<topic>" for "journal_log", the topic id otherwise.
std::string PipelineKey(std::string_view input_name, std::string_view topic_id);
// PipelineKey of the configuration's input name and topic.
std::string PipelineKeyOf(const model::PipelineConfig& config);

// Running pipelines by topic key.
class TopicPipelines {
 public:
  // Stores under `key`, replacing.
  void Add(const std::string& key, std::shared_ptr<TopicPipeline> pipeline);
  // The pipeline under `key`, or null.
  std::shared_ptr<TopicPipeline> Get(const std::string& key) const;
  // Removes `key`; an absent key is ignored.
  void Delete(const std::string& key);
  size_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<TopicPipeline>> pipelines_;
};

}  // namespace pipeline
