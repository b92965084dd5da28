#include "pipeline/buffer/buffer.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "exit/exit.h"

namespace buffer {
namespace {

struct Node {
  std::shared_ptr<message::PbLogGroupWrapper> data;
  file::State state;
  Node* next = nullptr;
};

class List {
 public:
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() {
    for (Node* n = head_; n;) {
      Node* next = n->next;
      delete n;
      n = next;
    }
    for (Node* n : free_) delete n;
  }

  Node* head() const { return head_; }
  int64_t len() const { return len_; }
  int64_t groups() const { return groups_; }
  int64_t num() const { return num_; }
  int64_t size() const { return size_; }

  void PushBack(std::shared_ptr<message::PbLogGroupWrapper> data, file::State state) {
    Node* n = NewNode();
    n->data = std::move(data);
    n->state = std::move(state);
    if (tail_) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    ++len_;
    if (n->data) {
      ++groups_;
      num_ += n->data->Num();
      size_ += n->data->Size();
    }
  }

  // Unlinks `n`, whose predecessor is `prev` (null for the head).
  void Remove(Node* prev, Node* n) {
    if (prev) {
      prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (tail_ == n) tail_ = prev;
    n->next = nullptr;
    --len_;
    if (n->data) {
      --groups_;
      num_ -= n->data->Num();
      size_ -= n->data->Size();
    }
  }

  // Clears a node handed out and keeps it for reuse.
  void Recycle(Node* n) {
    n->data.reset();
    n->state = file::State();
    n->next = nullptr;
    free_.push_back(n);
  }

 private:
  Node* NewNode() {
    if (free_.empty()) return new Node();
    Node* n = free_.back();
    free_.pop_back();
    return n;
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  int64_t len_ = 0;
  int64_t groups_ = 0;
  int64_t num_ = 0;
  int64_t size_ = 0;
  std::vector<Node*> free_;
};

class BufferImpl final : public Buffer {
 public:
  int64_t Len() const override { return list_.len(); }
  int64_t Groups() const override { return list_.groups(); }
  int64_t Num() const override { return list_.num(); }
  int64_t Size() const override { return list_.size(); }

  void Push(std::shared_ptr<message::PbLogGroupWrapper> group, file::State state) override {
    list_.PushBack(std::move(group), std::move(state));
  }

  std::pair<message::Batch, message::State> Pop(int64_t max_num, int64_t max_size,
                                                std::vector<std::shared_ptr<message::PbLogGroupWrapper>> groups,
                                                std::vector<file::State> states) override {
    Node* head = list_.head();
    if (!head) agentexit::Fatal("pop empty list");
    message::Batch batch;
    message::State state;
    batch.PbLogGroupWrapperList = std::move(groups);
    batch.PbLogGroupWrapperList.clear();
    state.StateList = std::move(states);
    state.StateList.clear();
    batch.PbLogGroupWrapperList.reserve(static_cast<size_t>(std::min<int64_t>(list_.groups(), 8)));
    // Nodes without a group always fit, so a batch may take every node (the
    // final states of many files closed together): one allocation for the
    // states, not one per doubling.
    state.StateList.reserve(static_cast<size_t>(list_.len()));
    std::string hash_key = head->data ? head->data->HashKey() : std::string();

    auto take = [&](Node* prev, Node* n) {
      list_.Remove(prev, n);
      if (n->data) {
        max_num -= n->data->Num();
        max_size -= n->data->Size();
        batch.PbLogGroupWrapperList.push_back(std::move(n->data));
      }
      state.StateList.push_back(std::move(n->state));
      list_.Recycle(n);
    };
    auto fits = [&](const Node* n) { return !n->data || (n->data->Num() <= max_num && n->data->Size() <= max_size); };

    take(nullptr, head);
    if (hash_key.empty()) {
      while (max_num > 0 && max_size > 0 && list_.head() && fits(list_.head())) take(nullptr, list_.head());
    } else {
      // The files of nodes passed over; their later nodes must stay behind
      // them. The buffer holds a few dozen nodes, so a list does; the views
      // point into nodes that stay in the buffer during this pop.
      passed_.clear();
      Node* prev = nullptr;
      Node* n = list_.head();
      while (n && max_num > 0 && max_size > 0) {
        Node* next = n->next;
        bool blocked = std::find(passed_.begin(), passed_.end(), n->state.Id) != passed_.end();
        if (!blocked && fits(n) && (!n->data || n->data->HashKey() == hash_key)) {
          take(prev, n);
        } else {
          passed_.push_back(n->state.Id);
          prev = n;
        }
        n = next;
      }
    }
    batch.HashKey = std::move(hash_key);
    return {std::move(batch), std::move(state)};
  }

 private:
  List list_;
  std::vector<std::string_view> passed_;
};

}  // namespace

std::unique_ptr<Buffer> NewBuffer() { return std::make_unique<BufferImpl>(); }

}  // namespace buffer
