/*
 * Builds a topic's chain from producer to acknowledger around one shared pipeline context,
 * registers it, and later starts, updates and stops it. Start, Update and Stop take the same mutex
 * and pass their list to UpdateInputs, which compares it by hash with the running configurations
 * and drives the input through the two handlers. Start brings the components up before the inputs,
 * while Stop withdraws the inputs first and then empties the chain from its entry to its end.
 */
#include "pipeline/topic_pipeline.h"

#include <fmt/format.h>

#include <utility>

#include "basis/metric/metric_list.h"
#include "exit/exit.h"
#include "pipeline/acker/default_acker/default_acker.h"

namespace pipeline {

// An unknown type gives an empty name and still builds a pipeline; MarkInputs makes it a fatal
// stop once such a configuration is started.
std::string GenInputName(const model::PipelineConfig& config) {
  switch (config.InputType) {
    case model::kInputTypeHost:
    case model::kInputTypeContainer:
    case model::kInputTypeContainerPathInfo:
      return model::kInputNameLog;
    case model::kInputTypeExtra:
      return config.InputName;
    default:
      return std::string();
  }
}

// The prefix lets a syslog and a journal pipeline run beside the file pipeline of the same topic.
// Inputs without a prefix share the plain id: for topic T, both "log" and "other" give "T".
std::string PipelineKey(std::string_view input_name, std::string_view topic_id) {
  if (input_name == "syslog") return fmt::format("syslog::{}", topic_id);
  if (input_name == "journal_log") return fmt::format("journal::{}", topic_id);
  return std::string(topic_id);
}

std::string PipelineKeyOf(const model::PipelineConfig& config) {
  return PipelineKey(GenInputName(config), config.TopicID);
}

namespace {

// The acknowledger kind named by a rule's Acker map, "quill" by default.
std::string AckerKind(const model::PipelineConfig& config) {
  if (config.Acker) {
    auto it = config.Acker->find("type");
    if (it != config.Acker->end()) {
      // A type such as the number 5 yields null here and falls back to the default. An unknown
      // name is passed on and fails in Load.
      const std::string* kind = it->second.if_string();
      if (kind && !kind->empty()) return *kind;
    }
  }
  return default_acker::kName;
}

}  // namespace

TopicPipeline::TopicPipeline(std::string account_id, std::string topic_id, std::string input_name, Options opts)
    : AccountID(std::move(account_id)),
      TopicID(std::move(topic_id)),
      InputName(std::move(input_name)),
      opts_(std::move(opts)) {
  input_ids_.reserve(20);
}

TopicPipeline::~TopicPipeline() = default;

kit::Result<std::shared_ptr<TopicPipeline>> NewTopicPipeline(const std::string& account_id, const std::string& region,
                                                             const std::string& topic_id,
                                                             const model::PipelineConfig& config,
                                                             std::shared_ptr<metric::AccountStatus> status_metric,
                                                             Options opts) {
  auto pipeline_context = ctx::NewPipelineContext(account_id, region, topic_id, std::move(status_metric), opts.Root);
  std::shared_ptr<producer::Producer> prod = producer::NewProducer(pipeline_context);
  kit::Result<std::unique_ptr<outputs::OutputGroup>> group =
      outputs::NewOutputGroup(opts.OutputName, pipeline_context, opts.Output, opts.ResolveEndpoint, *opts.Outputs);
  if (!group.ok()) return group.error();

  std::shared_ptr<config::C> tree;
  if (config.Acker) {
    kit::Result<std::shared_ptr<config::C>> t = config::NewConfigFrom(*config.Acker);
    if (!t.ok()) return t.error();
    tree = std::move(*t);
  }
  kit::Result<std::unique_ptr<acker::Acker>> ack = opts.Ackers->Load(AckerKind(config), pipeline_context, tree);
  if (!ack.ok()) return ack.error();
  // Made last: the loop registers its per-topic metric, which only its Stop
  // removes, and a failed construction must leave nothing behind.
  std::unique_ptr<eventloop::EventLoop> loop = eventloop::NewEventLoop(pipeline_context, opts.EventLoop, *opts.Clock);

  // The constructor is private, so this friend calls it directly where make_shared could not. opts
  // is moved away here, hence tp->opts_ below.
  std::shared_ptr<TopicPipeline> tp(new TopicPipeline(account_id, topic_id, GenInputName(config), std::move(opts)));
  tp->pipeline_context_ = std::move(pipeline_context);
  tp->producer_ = std::move(prod);
  tp->event_loop_ = std::move(loop);
  tp->output_group_ = std::move(*group);
  tp->acker_ = std::move(*ack);
  metric::TesseraPipelineNum.Add(1);
  tp->opts_.Registry->Add(PipelineKey(tp->InputName, tp->TopicID), tp);
  return tp;
}

void TopicPipeline::Start(const ConfigList& configs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kit::Error err = agentexit::ExecuteWithTimeout(
          "startSharedComponents", [this] { StartSharedComponents(); }, opts_.Pipeline.StartSharedComponentsTimeout)) {
    agentexit::Fatal(err);
  }
  UpdateInputs(configs);
}

void TopicPipeline::Update(const ConfigList& configs) {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateInputs(configs);
}

void TopicPipeline::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateInputs({});
  if (kit::Error err = agentexit::ExecuteWithTimeoutAndLog(
          "stopSharedComponents", [this] { StopSharedComponents(); }, opts_.Pipeline.StopSharedComponentsTimeout,
          pipeline_context_->Logger)) {
    agentexit::Fatal(err);
  }
  // The input's positions of files whose data went unsent are past that
  // data: before another pipeline reads those files, they go back to what
  // was committed.
  acker::FileStates dropped = acker_->Dropped();
  // Asked for only after the acknowledger has stopped. If a is committed at 1, then b is dropped
  // at 5 and a sent at 2, the input is told a@2 and b@5. A missing input is tolerated, as a
  // pipeline that never ran a configuration may name one.
  if (!dropped.empty()) {
    if (std::shared_ptr<inputs::Input> input = opts_.Inputs->Find(InputName)) input->RewindDropped(dropped);
  }
  // The registry may hold the last other reference, so the caller must keep its own until Stop
  // returns; otherwise the object would be destroyed here with mutex_ still locked.
  opts_.Registry->Delete(PipelineKey(InputName, TopicID));
  metric::TesseraPipelineNum.Add(-1);
}

// Begins at the receiving end, so that each stage finds the next one running when its first batch
// or report comes.
void TopicPipeline::StartSharedComponents() {
  acker_->Start();
  output_group_->Start();
  event_loop_->Start();
}

void TopicPipeline::StopSharedComponents() {
  producer_->Close();
  // Before the event loop's stop, which waits for the workers to take every
  // buffered group: a worker retrying a batch the service refuses would
  // otherwise never take the next one.
  output_group_->CloseContext();
  event_loop_->Stop();
  // The workers must outlive the event loop's stop, which needs them to take the buffer, and they
  // still report sent and dropped batches to the acknowledger, which therefore stops last.
  output_group_->Stop();
  acker_->Stop();
}

// Sorts the list by hash alone. With 11 and 22 running and a list of 33 and 22, stop_inputs_
// begins as {11, 22} and loses 22, while 33 goes to start_inputs_. A rule changed under a new hash
// is thus one stop and one start, and a hash listed twice counts once.
void TopicPipeline::UpdateInputs(const ConfigList& configs) {
  start_inputs_.clear();
  stop_inputs_.clear();
  stop_inputs_ = running_inputs_;
  for (const std::shared_ptr<model::PipelineConfig>& c : configs) {
    if (running_inputs_.count(c->Hash)) {
      stop_inputs_.erase(c->Hash);
    } else {
      start_inputs_[c->Hash] = c;
    }
  }
  if (start_inputs_.empty() && stop_inputs_.empty()) return;
  LogInputs(configs);
  const logp::Logger& log = pipeline_context_->Logger;
  // Ends before the start below begins, so a changed rule is not read under its old and new hash
  // at once.
  if (!stop_inputs_.empty()) {
    if (kit::Error err = agentexit::ExecuteWithTimeoutAndLog(
            "handleStopInputs", [this] { HandleStopInputs(); }, opts_.Pipeline.ForceStopInputTimeout, log)) {
      agentexit::Fatal(err);
    }
  }
  if (!start_inputs_.empty()) {
    if (kit::Error err = agentexit::ExecuteWithTimeoutAndLog(
            "handleStartInputs", [this] { HandleStartInputs(); }, opts_.Pipeline.StartInputTimeout, log)) {
      agentexit::Fatal(err);
    }
  }
}

std::string TopicPipeline::JoinInputIDs() {
  std::string out = "[";
  for (size_t i = 0; i < input_ids_.size(); ++i) {
    if (i) out += ' ';
    out += input_ids_[i];
  }
  out += ']';
  return out;
}

// Has to run before the handlers, since MarkInputs changes running_inputs_ and the first line
// reports the previous set.
void TopicPipeline::LogInputs(const ConfigList& configs) {
  const logp::Logger& log = pipeline_context_->Logger;
  auto list = [&](const inputs::ConfigMap& m) {
    input_ids_.clear();
    for (const auto& [hash, c] : m) input_ids_.push_back(c->InputID());
    return JoinInputIDs();
  };
  log.Infof("previous running inputs are: {}", list(running_inputs_));
  input_ids_.clear();
  for (const auto& c : configs) input_ids_.push_back(c->InputID());
  log.Infof("current total inputs are: {}", JoinInputIDs());
  log.Infof("current stop inputs are: {}", list(stop_inputs_));
  log.Infof("current start inputs are: {}", list(start_inputs_));
}

// The last name found picks the input for the whole map, so the configurations of one call must
// share an input name. The map must not be empty, which UpdateInputs ensures by calling each
// handler only with work to do.
std::shared_ptr<inputs::Input> TopicPipeline::MarkInputs(std::string_view verb, const inputs::ConfigMap& configs,
                                                         bool running) {
  std::string name;
  for (const auto& [hash, c] : configs) {
    name = GenInputName(*c);
    if (name.empty()) agentexit::Fatal(fmt::format("{} inputs fail, input_name is empty", verb));
    std::lock_guard<std::mutex> lock(running_inputs_locker_);
    if (running) {
      running_inputs_[hash] = c;
    } else {
      running_inputs_.erase(hash);
    }
  }
  std::shared_ptr<inputs::Input> input = opts_.Inputs->Find(name);
  if (!input) {
    pipeline_context_->Logger.Errorf("{} inputs fail, input not found, input_name: {}, topic_id: {}", verb, name,
                                     TopicID);
    agentexit::Fatal(fmt::format("{} inputs fail, input not found: {}", verb, name));
  }
  return input;
}

void TopicPipeline::HandleStopInputs() {
  std::shared_ptr<inputs::Input> input = MarkInputs("stop", stop_inputs_, false);
  // A withdrawn configuration's groups are no longer taken: a harvester
  // waiting to hand one over (the event loop holds producers back while the
  // service does not answer) gives up at once and leaves its position
  // before that group, so the input's wait below is short whatever the
  // state of the output.
  for (const auto& [hash, c] : stop_inputs_) c->CloseDone();
  input->StopConfigs(stop_inputs_);
  for (const auto& [hash, c] : stop_inputs_)
    pipeline_context_->Logger.Infof("stop input: {} successfully", c->InputID());
}

void TopicPipeline::HandleStartInputs() {
  MarkInputs("start", start_inputs_, true)->StartConfigs(start_inputs_);
  for (const auto& [hash, c] : start_inputs_) {
    pipeline_context_->Logger.Infof("start input: {} successfully", c->JsonString());
  }
}

// A replaced pipeline whose last reference was here is destroyed with mu_ held, so its destruction
// must not reach back into the registry.
void TopicPipelines::Add(const std::string& key, std::shared_ptr<TopicPipeline> pipeline) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  pipelines_[key] = std::move(pipeline);
}

// The returned pointer keeps the pipeline alive after a Delete, but it may have been stopped
// meanwhile; its producer then refuses groups.
std::shared_ptr<TopicPipeline> TopicPipelines::Get(const std::string& key) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = pipelines_.find(key);
  return it == pipelines_.end() ? nullptr : it->second;
}

void TopicPipelines::Delete(const std::string& key) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  pipelines_.erase(key);
}

size_t TopicPipelines::Len() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return pipelines_.size();
}

}  // namespace pipeline
