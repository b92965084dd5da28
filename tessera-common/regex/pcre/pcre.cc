#include "regex/pcre/pcre.h"

#include <climits>
#include <utility>

namespace regex::pcre {

namespace {

// JIT stack per thread. PCRE's own JIT stack is 32 KiB on the machine stack,
// which patterns from rules exhaust quickly (PCRE_ERROR_JIT_STACKLIMIT on
// ordinary lines). The reserved size is virtual memory: pages are committed
// only as a match uses them.
constexpr int kJitStackStart = 32 * 1024;
constexpr int kJitStackMax = 1024 * 1024;

// A JIT stack must never be used by two matches at once, so each thread owns
// one, made on its first JIT match and freed when the thread ends.
class ThreadJitStack {
 public:
  ThreadJitStack() = default;
  ~ThreadJitStack() {
    if (stack_ != nullptr) pcre_jit_stack_free(stack_);
  }
  ThreadJitStack(const ThreadJitStack&) = delete;
  ThreadJitStack& operator=(const ThreadJitStack&) = delete;

  pcre_jit_stack* Get() {
    if (stack_ == nullptr && !alloc_failed_) {
      stack_ = pcre_jit_stack_alloc(kJitStackStart, kJitStackMax);
      // Without memory for a stack PCRE falls back to its small machine-stack
      // one; don't retry the allocation on every match.
      alloc_failed_ = stack_ == nullptr;
    }
    return stack_;
  }

 private:
  pcre_jit_stack* stack_ = nullptr;
  bool alloc_failed_ = false;
};

// PCRE calls this at the start of every JIT match.
pcre_jit_stack* JitStackForThisThread(void* /*unused*/) {
  thread_local ThreadJitStack stack;
  return stack.Get();
}

void ApplyLimits(pcre_extra* extra, unsigned long match_limit, unsigned long recursion_limit) {
  extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra->match_limit = match_limit;
  extra->match_limit_recursion = recursion_limit;
}

}  // namespace

Regex::~Regex() { Close(); }

Regex::Regex(Regex&& other) noexcept
    : re_(std::exchange(other.re_, nullptr)),
      extra_(std::exchange(other.extra_, nullptr)),
      limits_only_(std::exchange(other.limits_only_, pcre_extra{})) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    Close();
    re_ = std::exchange(other.re_, nullptr);
    extra_ = std::exchange(other.extra_, nullptr);
    limits_only_ = std::exchange(other.limits_only_, pcre_extra{});
  }
  return *this;
}

kit::Error Regex::Study(int flags) {
  if (extra_ != nullptr) return kit::Error::New("PCRE study error: already studied");
  if (re_ == nullptr) return kit::Errorf("PCRE study error: {}", "no compiled pattern");
  const char* err = nullptr;
  pcre_extra* extra = pcre_study(re_, flags, &err);
  if (err != nullptr) {
    if (extra != nullptr) pcre_free_study(extra);
    return kit::Errorf("PCRE study error: {}", err);
  }
  extra_ = extra;
  // Limits set before the study carry over to the new study data.
  if (extra_ != nullptr && (limits_only_.flags & PCRE_EXTRA_MATCH_LIMIT) != 0) {
    SetExecLimits(limits_only_.match_limit, limits_only_.match_limit_recursion);
  }
  return {};
}

void Regex::SetExecLimits(unsigned long match_limit, unsigned long recursion_limit) {
  ApplyLimits(&limits_only_, match_limit, recursion_limit);
  if (extra_ != nullptr) {
    ApplyLimits(extra_, match_limit, recursion_limit);
    // Does nothing when the study produced no JIT code.
    pcre_assign_jit_stack(extra_, &JitStackForThisThread, nullptr);
  }
}

const pcre_extra* Regex::ExtraForExec() const {
  if (extra_ != nullptr) return extra_;
  if (limits_only_.flags != 0) return &limits_only_;
  return nullptr;
}

int Regex::Exec(std::string_view subject, int start, int options, std::span<int> ovector) const {
  if (re_ == nullptr) return PCRE_ERROR_NULL;
  if (subject.size() > static_cast<size_t>(INT_MAX)) return PCRE_ERROR_BADLENGTH;
  // PCRE refuses a null subject even when its length is 0.
  const char* data = subject.data() != nullptr ? subject.data() : "";
  int size = ovector.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(ovector.size());
  return pcre_exec(re_, ExtraForExec(), data, static_cast<int>(subject.size()), start, options,
                   size > 0 ? ovector.data() : nullptr, size);
}

kit::Result<int> Regex::GetStringNumber(std::string_view name) const {
  // A group name never holds a NUL byte; passing the text on as a C string
  // would look up a shorter, different name.
  if (name.find('\0') != std::string_view::npos) return -1;
  int rc = re_ == nullptr ? PCRE_ERROR_NULL : pcre_get_stringnumber(re_, std::string(name).c_str());
  if (rc == PCRE_ERROR_NOSUBSTRING) return -1;
  if (rc < 0) return kit::Errorf("PCRE get_stringnumber error: {}", rc);
  return rc;
}

kit::Result<int> Regex::CaptureCount() const {
  int count = 0;
  int rc = pcre_fullinfo(re_, extra_, PCRE_INFO_CAPTURECOUNT, &count);
  if (rc < 0) return kit::Errorf("PCRE fullinfo CAPTURECOUNT error: {}", rc);
  return count;
}

kit::Result<std::vector<CaptureInfo>> Regex::CaptureInfos() const {
  int count = 0;
  int rc = pcre_fullinfo(re_, extra_, PCRE_INFO_NAMECOUNT, &count);
  if (rc < 0) return kit::Errorf("PCRE fullinfo NAMECOUNT error: {}", rc);
  std::vector<CaptureInfo> infos;
  if (count <= 0) return infos;

  int entry_size = 0;
  rc = pcre_fullinfo(re_, extra_, PCRE_INFO_NAMEENTRYSIZE, &entry_size);
  if (rc < 0) return kit::Errorf("PCRE fullinfo NAMEENTRYSIZE error: {}", rc);
  const unsigned char* table = nullptr;
  rc = pcre_fullinfo(re_, extra_, PCRE_INFO_NAMETABLE, &table);
  if (rc < 0) return kit::Errorf("PCRE fullinfo NAMETABLE error: {}", rc);
  if (table == nullptr || entry_size < 2) return kit::Errorf("PCRE fullinfo NAMETABLE error: {}", PCRE_ERROR_NULL);

  // Each entry: the group number in two bytes, most significant first, then
  // the name, zero-terminated within the entry.
  infos.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const unsigned char* entry = table + static_cast<size_t>(i) * static_cast<size_t>(entry_size);
    CaptureInfo info;
    info.Index = (entry[0] << 8) | entry[1];
    const char* name = reinterpret_cast<const char*>(entry + 2);
    size_t max_len = static_cast<size_t>(entry_size) - 2;
    size_t len = 0;
    while (len < max_len && name[len] != '\0') ++len;
    info.Name.assign(name, len);
    infos.push_back(std::move(info));
  }
  return infos;
}

void Regex::Close() {
  if (extra_ != nullptr) {
    pcre_free_study(extra_);
    extra_ = nullptr;
  }
  if (re_ != nullptr) {
    pcre_free(re_);
    re_ = nullptr;
  }
}

kit::Result<Regex> Compile(std::string_view pattern, int options) {
  if (size_t nul = pattern.find('\0'); nul != std::string_view::npos) {
    return kit::Errorf("PCRE compile error: {} at offset: {}", "pattern holds a NUL byte", nul);
  }
  std::string text(pattern);  // zero-terminated copy for the C call
  const char* err = nullptr;
  int offset = 0;
  ::pcre* re = pcre_compile(text.c_str(), options, &err, &offset, nullptr);
  if (re == nullptr) {
    return kit::Errorf("PCRE compile error: {} at offset: {}", err != nullptr ? err : "unknown error", offset);
  }
  return Regex(re);
}

}  // namespace regex::pcre
