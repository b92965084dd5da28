// Disassembly of generated code for tests: objdump (binutils) over the raw
// bytes, one instruction a line in Intel syntax ("lea r9,[rip+0x5]"), with
// objdump's address comments dropped.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace brisa::jit {

inline std::vector<std::string> Disassemble(const std::vector<uint8_t>& code) {
  testsupport::TempDir dir;
  const std::string bin = dir / "code.bin";
  testsupport::WriteFileText(bin, std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
  testsupport::ChildProcess::Options o;
  o.args = {"/usr/bin/objdump", "-D", "-b", "binary", "-mi386:x86-64", "-M", "intel", bin};
  o.output_prefix = dir / "objdump";
  testsupport::ChildProcess p(o);
  auto st = p.Wait(std::chrono::seconds(60));
  EXPECT_TRUE(st.has_value());
  std::vector<std::string> out;
  std::istringstream in(testsupport::ReadFileText(dir / "objdump.out"));
  std::string line;
  while (std::getline(in, line)) {
    // "   3:\t4c 8d 0d 00 00 00 00 \tlea    r9,[rip+0x0]        # 0xa"
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    std::string ins = line.substr(tab2 + 1);
    if (size_t hash = ins.find('#'); hash != std::string::npos) ins.erase(hash);
    std::string norm;
    for (char c : ins) {
      if (c == ' ' && (norm.empty() || norm.back() == ' ')) continue;
      norm += c;
    }
    while (!norm.empty() && norm.back() == ' ') norm.pop_back();
    out.push_back(norm);
  }
  return out;
}

}  // namespace brisa::jit
