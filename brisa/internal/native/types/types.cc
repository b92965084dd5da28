/*
 * Turns native error codes into text and recycles the validating scanners' stacks through one
 * process-wide list guarded by a mutex. A caller takes a machine, has it to itself while it is off
 * the list, and gives it back; the list holds idle machines only, and the surplus is deleted.
 */
#include "brisa/internal/native/types/types.h"

#include <fmt/format.h>

#include <mutex>
#include <new>
#include <vector>

namespace brisa::types {

std::string ParsingErrorMessage(uint64_t code) {
  // Indexed by code, so the order must follow ParsingError. Codes come in positive: a routine's
  // raw -2 would convert to 18446744073709551614 and read as unknown.
  static constexpr std::string_view kMessages[] = {
      "ok",
      "eof",
      "invalid char",
      "invalid escape char",
      "invalid unicode escape",
      "integer overflow",
      "invalid number format",
      "recursion exceeded max depth",
      "float number is infinity",
      "mismatched type with value",
      "invalid UTF8",
  };
  if (code < std::size(kMessages)) return std::string(kMessages[code]);
  return fmt::format("unknown error {}", code);
}

std::string ParsingErrorText(uint64_t code) { return "json: error when parsing input: " + ParsingErrorMessage(code); }

namespace {

// State machines are 32 KiB; a handful kept for reuse is plenty.
constexpr size_t kMaxPooledMachines = 64;

struct MachinePool {
  std::mutex mu;
  std::vector<StateMachine*> free;
};

MachinePool& Pool() {
  static MachinePool* pool = new MachinePool();  // never destroyed: used until exit
  return *pool;
}

}  // namespace

StateMachine* NewStateMachine() {
  MachinePool& p = Pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.free.empty()) {
      StateMachine* sm = p.free.back();
      p.free.pop_back();
      // Only the depth is reset; Vt keeps whatever the previous use left there.
      sm->Sp = 0;
      return sm;
    }
  }
  return new StateMachine();  // value-initialised: zeroed
}

void FreeStateMachine(StateMachine* sm) {
  if (sm == nullptr) return;
  MachinePool& p = Pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.free.size() < kMaxPooledMachines) {
      p.free.push_back(sm);
      return;
    }
  }
  delete sm;
}

}  // namespace brisa::types
