// Packages made by the installer's tests: a staging tree of the required
// files, SHA256SUMS by sha256sum, ZIP files by zip, hand-made archives with
// names and attributes that zip would not write, and a signing key.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/osenv/env.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace installer {

// Runs `command` with /bin/sh; its standard error goes to the failure text.
// True when it exited 0.
bool Shell(const std::string& command);

// One entry of a hand-made archive.
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // Unix mode in the external attributes
};
// Writes the entries, stored without compression, to `zip_path`.
void WriteZip(const std::string& zip_path, const std::vector<ZipEntry>& entries);

// A package tree under root/<name>: the required files (each a small script
// that prints "tessera-<version>"), and SHA256SUMS over every file.
class PackageTree {
 public:
  PackageTree(const testsupport::TempDir& root, std::string name, std::string version = "2.4.6");

  const std::string& dir() const { return dir_; }
  // Writes a file of the package (parents made).
  void Put(const std::string& rel, const std::string& text) const;
  // Rewrites SHA256SUMS over every file but itself and its signature.
  void Sum() const;
  // Signs SHA256SUMS with the key, into SHA256SUMS.sig.
  void Sign(const std::string& private_key_path) const;
  // Zips the tree with zip into `zip_path`; `fast`: with the quickest
  // compression (for a package of large programs).
  void Zip(const std::string& zip_path, bool fast = false) const;

 private:
  std::string dir_;
};

// A P-256 key pair: the private key file and the public key in PEM.
struct TestKey {
  std::string private_key_path;
  std::string public_pem;
};
TestKey MakeKey(const testsupport::TempDir& root, const std::string& name);

// A self-signed certificate for 127.0.0.1 and its key in `dir` (cert.pem,
// key.pem), for a loopback HTTPS server that downloads trust through
// kPackageCAFileEnv.
bool MakeCertificate(const testsupport::TempDir& dir);

inline bool Shell(const std::string& command) {
  testsupport::TempDir out("shell");
  testsupport::ChildProcess::Options o;
  o.args = {"/bin/sh", "-c", command};
  o.output_prefix = out / "sh";
  testsupport::ChildProcess p(o);
  std::optional<int> st = p.Wait(std::chrono::seconds(120));
  if (st == 0) return true;
  ADD_FAILURE() << command << ": " << osenv::ReadFileToString(osenv::Default(), o.output_prefix + ".err").value_or("");
  return false;
}

inline void WriteZip(const std::string& zip_path, const std::vector<ZipEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const ZipEntry& e : entries) list.push_back({{"name", e.name}, {"data", e.data}, {"mode", e.mode}});
  testsupport::TempDir tmp("zipentries");
  testsupport::WriteFileText(tmp / "entries.json", list.dump());
  testsupport::WriteFileText(tmp / "make.py",
                             "import json, sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_STORED) as z:\n"
                             "    for e in json.load(open(sys.argv[1])):\n"
                             "        i = zipfile.ZipInfo(e['name'])\n"
                             "        i.create_system = 3\n"
                             "        i.external_attr = e['mode'] << 16\n"
                             "        z.writestr(i, e['data'])\n");
  Shell("python3 " + tmp / "make.py" + " " + tmp / "entries.json" + " '" + zip_path + "'");
}

inline PackageTree::PackageTree(const testsupport::TempDir& root, std::string name, std::string version)
    : dir_(root / name) {
  for (std::string_view program : {"tessera.exe", "tesserad.exe", "tessera_installer.exe", "cfgsmith.exe"}) {
    Put(std::string(program), "#!/bin/sh\necho tessera-" + version + "\n");
  }
  Put("PCRE-LICENSE.txt", "licence text\n");
  Shell("chmod 0755 " + dir_ + "/*.exe");
  Sum();
}

inline void PackageTree::Put(const std::string& rel, const std::string& text) const {
  std::string path = dir_ + "/" + rel;
  ASSERT_FALSE(osenv::CreateDirs(osenv::Default(), path.substr(0, path.rfind('/')), 0755));
  testsupport::WriteFileText(path, text);
}

inline void PackageTree::Sum() const {
  Shell(
      "cd " + dir_ +
      " && find . -type f ! -path ./SHA256SUMS ! -path ./SHA256SUMS.sig ! -path ./SHA256SUMS.new | sed 's|^\\./||' | LC_ALL=C sort | "
      "xargs -d '\\n' sha256sum > SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS");
}

inline void PackageTree::Sign(const std::string& private_key_path) const {
  Shell("openssl dgst -sha256 -sign " + private_key_path + " -out " + dir_ + "/SHA256SUMS.sig " + dir_ + "/SHA256SUMS");
}

inline void PackageTree::Zip(const std::string& zip_path, bool fast) const {
  Shell("cd " + dir_ + " && rm -f '" + zip_path + "' && zip -q -r " + (fast ? "-1 '" : "'") + zip_path + "' .");
}

inline TestKey MakeKey(const testsupport::TempDir& root, const std::string& name) {
  TestKey k;
  k.private_key_path = root / (name + ".key");
  std::string pub = root / (name + ".pub");
  Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + k.private_key_path +
        " && openssl pkey -in " + k.private_key_path + " -pubout -out " + pub);
  k.public_pem = osenv::ReadFileToString(osenv::Default(), pub).value_or("");
  return k;
}

inline bool MakeCertificate(const testsupport::TempDir& dir) {
  return Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir / "key.pem" + " -out " + dir / "cert.pem" + " 2>/dev/null");
}

}  // namespace installer
