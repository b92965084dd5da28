// The code loader: turns a buffer of x86-64 machine code and a description
// of the functions inside it into callable routines.
//
// Each load copies the code into a fresh page-rounded region (read-write
// pages that nothing used before, filled, then switched to read-execute:
// never writable and executable at once; the default Pages carve them from
// larger reserves mapped ahead), builds the module record with its function
// tables (tables.h) and links it at the end of the process-wide module
// list, which FindFunc reads to name the routine holding a program counter.
// Nothing is ever unloaded: regions, records, tables and Function words live
// until the process ends.
//
// The records are those a managed runtime would verify and walk. Here they
// serve naming (FindFunc, and perf's JIT map when BRISA_PERF_MAP is "1"),
// while the stack maps stay data only. Generated code registers no unwind
// information: C++ exceptions never cross it (call-outs catch and return
// error codes), so an unwinder or a stack trace that reaches generated code
// stops there, and FindFunc names the routine instead.
//
// The code must be position independent apart from absolute addresses it
// carries as immediates; it is copied unchanged.
//
// Thread safety: Load, LoadOne and FindFunc may be called from any thread,
// also while others load; linking is lock free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/loader/module.h"
#include "brisa/loader/tables.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace brisa::loader {

// The handle of a loaded routine: the address of a never-freed word that
// holds its entry address.
class Function {
 public:
  Function() = default;
  explicit Function(const uintptr_t* word) : word_(word) {}

  uintptr_t Entry() const { return *word_; }
  const uintptr_t* Word() const { return word_; }
  // The entry as a C++ function pointer; only for routines that follow the
  // System V convention (the entry bridge, tests of raw code).
  template <class Fn>
  Fn As() const {
    return reinterpret_cast<Fn>(Entry());
  }
  explicit operator bool() const { return word_ != nullptr; }

 private:
  const uintptr_t* word_ = nullptr;
};

// Where executable memory comes from. The default carves whole pages from
// anonymous reserves mapped ahead (each region is handed out once); tests
// give one that fails.
class Pages {
 public:
  virtual ~Pages() = default;
  // A zeroed read-write region of size bytes.
  virtual kit::Result<void*> Map(size_t size);
  // Switches the region to read-execute.
  virtual kit::Error Protect(void* addr, size_t size);
  // Gives back a region that never became code (a failed load).
  virtual void Unmap(void* addr, size_t size);
  virtual size_t PageSize();
};
Pages& DefaultPages();
// Test seam: makes DefaultPages() return *p from now on (null: the built-in
// pages again) and returns what it returned before, so that a test can
// refuse code memory to every later load of the process. Code loaded
// before stays.
Pages* SetDefaultPages(Pages* p);

// The settings of a load.
struct Loader {
  std::string Name;  // put before the function name to form the module name
  std::string File;  // the one file name recorded for the function
  bool NoPreempt = false;

  // Loads one function whose entry is at offset 0 of text. frame_size is the
  // stack delta of its body; arg_ptrs and local_ptrs hold one flag per
  // 8-byte slot (absent: no map recorded). Fails when executable memory
  // cannot be had; nothing is linked then.
  kit::Result<Function> LoadOne(const std::vector<uint8_t>& text, const std::string& func_name, int32_t frame_size,
                                int32_t arg_size, const std::optional<std::vector<bool>>& arg_ptrs,
                                const std::optional<std::vector<bool>>& local_ptrs,
                                Pages& pages = DefaultPages()) const;
};

// Loads the functions of one code buffer as a module. The result holds one
// Function per element of funcs in the given order; with duplicate names the
// function of the highest EntryOff serves every position of that name.
// funcs is reordered (sorted by EntryOff). The function of the lowest
// EntryOff must start at offset 0.
kit::Result<std::vector<Function>> Load(const std::vector<uint8_t>& text, std::vector<Func>& funcs,
                                        const std::string& modulename, const std::vector<std::string>& filenames,
                                        Pages& pages = DefaultPages());

// The routine holding a program counter of loaded code.
struct FoundFunc {
  std::string Name;  // as the function-name table prints it
  std::string ModuleName;
  uintptr_t Entry = 0;
  uint32_t TextSize = 0;  // to the next function's entry, or the code's end
};
std::optional<FoundFunc> FindFunc(uintptr_t pc);

// The loaded modules, oldest first (the program's own empty record
// excluded).
std::vector<const Moduledata*> Modules();

// Where perf's JIT map goes when it is written: /tmp/perf-<pid>.map by
// default, on when BRISA_PERF_MAP is "1". Tests point it elsewhere; an empty
// path turns it off.
void SetPerfMapPath(std::string path);

}  // namespace brisa::loader
