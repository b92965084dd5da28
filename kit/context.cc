#include "kit/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kit {
namespace detail {

// One cancelable context. A child holds its parent strongly; the parent
// knows its children only weakly, so a child dropped without cancel goes
// away (its destructor unlinks it).
//
// Ending a subtree: the first canceller to set a node's error owns ending
// that node's children; a canceller that finds a node already ended by
// someone else waits until that node's whole subtree has ended. Waits thus
// only ever point down the tree and cannot form a cycle.
class CtxNode : public std::enable_shared_from_this<CtxNode> {
 public:
  CtxNode(std::shared_ptr<CtxNode> parent, std::optional<TimePoint> deadline)
      : parent_(std::move(parent)), deadline_(deadline), done_(MakeChan<Unit>(0)) {}

  ~CtxNode() {
    // Never fires after this: its callback holds only a weak reference.
    if (timer_) timer_.Stop();
    if (parent_) {
      parent_->RemoveChild(this);
      ReleaseAncestors(std::move(parent_));
    }
  }

  const RecvChan<Unit>& Done() const { return done_; }

  Error Err() const {
    // err_ is written once, before has_err_ is set, and never again.
    return has_err_.load(std::memory_order_acquire) ? err_ : Error();
  }

  const std::optional<TimePoint>& deadline() const { return deadline_; }

  // Links this node under its parent, or ends it at once when the parent
  // has already ended.
  void Attach() {
    if (!parent_) return;
    Error parent_err;
    {
      std::lock_guard<std::mutex> lock(parent_->mu_);
      if (parent_->err_) {
        parent_err = parent_->err_;
      } else {
        parent_->children_[this] = weak_from_this();
      }
    }
    if (parent_err) Cancel(parent_err, false);
  }

  // Arms the deadline timer unless the node has ended already.
  void ArmTimer(Duration in, Clock& clock) {
    std::weak_ptr<CtxNode> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return;
    timer_ = AfterFunc(
        in,
        [weak] {
          if (auto self = weak.lock()) self->Cancel(ErrDeadlineExceeded, true);
        },
        clock);
  }

  // Ends this node and its subtree with `err` (nodes already ended keep
  // their reason) and returns once every node of the subtree has ended.
  void Cancel(const Error& err, bool unlink_from_parent) {
    std::vector<std::shared_ptr<CtxNode>> todo{shared_from_this()};
    std::vector<std::shared_ptr<CtxNode>> mine;    // ended by this call
    std::vector<std::shared_ptr<CtxNode>> others;  // being ended by another
    std::vector<Timer> timers;
    while (!todo.empty()) {
      std::shared_ptr<CtxNode> n = std::move(todo.back());
      todo.pop_back();
      std::unordered_map<CtxNode*, std::weak_ptr<CtxNode>> children;
      {
        std::lock_guard<std::mutex> lock(n->mu_);
        if (n->err_) {
          others.push_back(std::move(n));
          continue;
        }
        n->err_ = err;
        n->has_err_.store(true, std::memory_order_release);
        children.swap(n->children_);
        if (n->timer_) timers.push_back(n->timer_);
      }
      n->done_.Close();
      for (auto& [raw, weak] : children) {
        if (auto child = weak.lock()) todo.push_back(std::move(child));
      }
      mine.push_back(std::move(n));
    }
    for (const Timer& t : timers) t.Stop();
    for (const auto& n : others) n->AwaitSubtreeEnded();
    for (const auto& n : mine) n->MarkSubtreeEnded();
    if (unlink_from_parent && parent_) parent_->RemoveChild(this);
  }

 private:
  void RemoveChild(CtxNode* child) {
    std::lock_guard<std::mutex> lock(mu_);
    children_.erase(child);
  }

  void MarkSubtreeEnded() {
    std::lock_guard<std::mutex> lock(mu_);
    subtree_ended_ = true;
    subtree_ended_cv_.notify_all();
  }

  void AwaitSubtreeEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    subtree_ended_cv_.wait(lock, [this] { return subtree_ended_; });
  }

  // Drops a reference to a parent without recursing: releasing the last
  // reference to a long chain would otherwise destroy it one nested
  // destructor call per level. The outermost call on a thread releases the
  // parents that the inner destructors hand to it, one after another.
  static void ReleaseAncestors(std::shared_ptr<CtxNode> parent) {
    thread_local std::vector<std::shared_ptr<CtxNode>>* releasing = nullptr;
    if (releasing != nullptr) {
      releasing->push_back(std::move(parent));
      return;
    }
    std::vector<std::shared_ptr<CtxNode>> pending;
    pending.push_back(std::move(parent));
    releasing = &pending;
    while (!pending.empty()) {
      std::shared_ptr<CtxNode> p = std::move(pending.back());
      pending.pop_back();
      p.reset();  // may push p's own parent onto `pending`
    }
    releasing = nullptr;
  }

  std::shared_ptr<CtxNode> parent_;  // set at construction; moved out only by the destructor
  const std::optional<TimePoint> deadline_;
  const Chan<Unit> done_;
  std::atomic<bool> has_err_{false};

  std::mutex mu_;
  Error err_;  // written once, under mu_
  std::unordered_map<CtxNode*, std::weak_ptr<CtxNode>> children_;
  Timer timer_;
  bool subtree_ended_ = false;
  std::condition_variable subtree_ended_cv_;
};

}  // namespace detail

const RecvChan<Unit>& Context::Done() const {
  static const RecvChan<Unit>* const kNever = new RecvChan<Unit>();
  return node_ ? node_->Done() : *kNever;
}

Error Context::Err() const { return node_ ? node_->Err() : Error(); }

std::optional<TimePoint> Context::Deadline() const { return node_ ? node_->deadline() : std::nullopt; }

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    node_ = std::move(other.node_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() const {
  if (node_) node_->Cancel(ErrCanceled, true);
}

CancelableContext WithCancel(const Context& parent) {
  auto node = std::make_shared<detail::CtxNode>(parent.node_, parent.Deadline());
  node->Attach();
  return {Context(node), CancelFunc(node)};
}

CancelableContext WithDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  std::optional<TimePoint> inherited = parent.Deadline();
  if (inherited && *inherited <= deadline) {
    // The parent ends no later than we would: its deadline is ours.
    return WithCancel(parent);
  }
  auto node = std::make_shared<detail::CtxNode>(parent.node_, deadline);
  node->Attach();
  Duration in = deadline - clock.Now();
  if (in <= Duration(0)) {
    node->Cancel(ErrDeadlineExceeded, true);
  } else {
    node->ArmTimer(in, clock);
  }
  return {Context(node), CancelFunc(node)};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

}  // namespace kit
