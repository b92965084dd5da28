// The JSON conformance corpus used by the codec's tests: one document per
// file, named y_ (must be accepted), n_ (must be refused) or i_ (either, as
// long as nothing breaks).
//
// Test-only and header-only: every test that reads the corpus finds it
// here, so its location is set in one place. The repository's path comes
// from a header generated into the build tree (cmake/source_dir.h.in), which
// the test programs that read the corpus alone have on their include path.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessera_source_dir.h"

namespace brisa::testdata {

// The corpus directory, kept in the repository beside the parser's tests.
inline std::filesystem::path CorpusDir() {
  return std::filesystem::path(tessera_build::kSourceDir) / "brisa/internal/decoder/optdec/testdata/json-parsing";
}

struct CorpusFile {
  std::string name;  // file name, e.g. "y_object.json"
  std::string text;
};

// Every .json file of the corpus, sorted by name (so seeded runs see the
// same order everywhere); empty when the directory is missing.
inline std::vector<CorpusFile> ReadCorpus() {
  std::vector<CorpusFile> out;
  const std::filesystem::path dir = CorpusDir();
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back({entry.path().filename().string(), ss.str()});
  }
  std::sort(out.begin(), out.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return out;
}

}  // namespace brisa::testdata
