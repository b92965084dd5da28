#include "kit/context.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace kit {
namespace detail {

// One cancelable context. A child holds its parent strongly; the parent
// knows its children only weakly, so a child dropped without cancel goes
// away (its destructor unlinks it).
class CtxNode : public std::enable_shared_from_this<CtxNode> {
 public:
  CtxNode(std::shared_ptr<CtxNode> parent, std::optional<TimePoint> deadline)
      : parent_(std::move(parent)), deadline_(deadline), done_(MakeChan<Unit>(0)) {}

  ~CtxNode() {
    // Never fires after this: its callback holds only a weak reference.
    if (timer_) timer_.Stop();
    if (parent_) parent_->RemoveChild(this);
  }

  RecvChan<Unit> Done() const { return done_; }

  Error Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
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

  void Cancel(const Error& err, bool unlink_from_parent) {
    std::unordered_map<CtxNode*, std::weak_ptr<CtxNode>> children;
    Timer timer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (err_) return;  // the first reason stays
      err_ = err;
      done_.Close();
      children.swap(children_);
      timer = timer_;
    }
    if (timer) timer.Stop();
    for (auto& [raw, weak] : children) {
      if (auto child = weak.lock()) child->Cancel(err, false);
    }
    if (unlink_from_parent && parent_) parent_->RemoveChild(this);
  }

 private:
  void RemoveChild(CtxNode* child) {
    std::lock_guard<std::mutex> lock(mu_);
    children_.erase(child);
  }

  const std::shared_ptr<CtxNode> parent_;
  const std::optional<TimePoint> deadline_;
  const Chan<Unit> done_;

  std::mutex mu_;
  Error err_;
  std::unordered_map<CtxNode*, std::weak_ptr<CtxNode>> children_;
  Timer timer_;
};

}  // namespace detail

RecvChan<Unit> Context::Done() const { return node_ ? node_->Done() : RecvChan<Unit>(); }

Error Context::Err() const { return node_ ? node_->Err() : Error(); }

std::optional<TimePoint> Context::Deadline() const {
  return node_ ? node_->deadline() : std::nullopt;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<detail::CtxNode>(parent.node_, parent.Deadline());
  node->Attach();
  CancelFunc cancel = [node] { node->Cancel(ErrCanceled, true); };
  return {Context(node), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock) {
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
  CancelFunc cancel = [node] { node->Cancel(ErrCanceled, true); };
  return {Context(node), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

}  // namespace kit
