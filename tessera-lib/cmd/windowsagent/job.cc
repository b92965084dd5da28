/*
 * Turns the CPU and memory options into numeric limits and puts a process under them in a resource
 * job named after its home directory. JoinResources drives the flow: ResolveLimits parses both
 * options, JobName derives the name, and the opened job either takes the limits or must already
 * carry the same ones before the process is added. The result holds a Job that keeps its reference
 * to the resource job until Close. A bad option is reported before a job is opened.
 */
#include "cmd/windowsagent/job.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/spawn.h"

namespace windowsagent {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Fractional digits beyond this many never change a rate: the rate is a
// whole number of 1/10000 and truncation only lowers the value.
constexpr size_t kMaxFraction = 24;
// Once leading zeros are gone, a longer whole part is at least 10^12 percent, or 10^10 processors,
// more than a uint32_t can count, so it clamps without being parsed. With at most 24 fractional
// digits, n stays below 10^36 and fits in 128 bits.
constexpr size_t kMaxWhole = 12;

kit::Result<uint32_t> ResolveRate(std::string_view given, uint32_t processors) {
  std::string_view text = Trim(given);
  bool shaped = !text.empty() && text.back() == '%';
  std::string_view number = shaped ? text.substr(0, text.size() - 1) : text;
  size_t dot = number.find('.');
  std::string_view whole = number.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  // The dot is tested apart from the digits so that "5.%" fails while "5%" passes. "25 %" fails
  // too, because only the outer blanks were trimmed.
  if (!shaped || !IsDigits(whole) || (dot != std::string_view::npos && !IsDigits(frac))) {
    return kit::Errorf("CPU limit must be a percentage, for example 25%");
  }
  // An empty fraction also gives npos here, so "0%" and "0.0%" both count as zero.
  if (whole.find_first_not_of('0') == std::string_view::npos && frac.find_first_not_of('0') == std::string_view::npos) {
    return kit::Errorf("invalid CPU limit {:?}", given);
  }
  // P = n / 10^k exactly; the rate is floor(min(P/100, processors) * 10000 / processors).
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  if (frac.size() > kMaxFraction) frac = frac.substr(0, kMaxFraction);
  using u128 = unsigned __int128;
  u128 scale = 1;
  for (size_t i = 0; i < frac.size(); ++i) scale *= 10;
  u128 n = 0;
  bool clamp = whole.size() > kMaxWhole;
  if (!clamp) {
    for (char c : whole) n = n * 10 + static_cast<unsigned>(c - '0');
    for (char c : frac) n = n * 10 + static_cast<unsigned>(c - '0');
    // C = n / (100 * scale) processors; more than all of them is all.
    clamp = n > static_cast<u128>(processors) * 100 * scale;
  }
  // For 12.5% of 4 processors n is 125 and scale is 10, so 1250000 / 4000 gives 312 and the
  // remainder is dropped.
  u128 rate = clamp ? 10000 : n * 10000 / (100 * scale * processors);
  // 0.01% of 64 processors is 10000 / 640000, which gives 0 and is refused rather than raised to
  // 1.
  if (rate < 1 || rate > 10000) return kit::Errorf("CPU limit cannot be represented by Job Object");
  return static_cast<uint32_t>(rate);
}

kit::Result<uint64_t> ResolveMemory(std::string_view given) {
  std::string text(Trim(given));
  auto bad = [&] { return kit::Errorf("invalid memory limit {:?}", given); };
  // "2G" becomes "2GiB" and so binary. P and E are not in this list, so a bare "4000P" stays
  // decimal.
  if (!text.empty() && std::string_view("kKmMgGtT").find(text.back()) != std::string_view::npos) text += "iB";
  size_t end = 0;
  std::string number;
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' || text[end] == ',')) {
    if (text[end] != ',') number += text[end];
    ++end;
  }
  if (number.empty()) return bad();
  char* stop = nullptr;
  long double value = std::strtold(number.c_str(), &stop);
  // A second dot, as in "1.2.3", stops strtold early and is caught here.
  if (stop != number.c_str() + number.size()) return bad();
  std::string unit(Trim(std::string_view(text).substr(end)));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kPrefixes = "kmgtpe";
  long double mult = 1;
  if (!unit.empty() && unit != "b") {
    size_t power = std::string_view(kPrefixes).find(unit[0]);
    std::string_view rest = std::string_view(unit).substr(1);
    bool binary = !rest.empty() && rest[0] == 'i';
    if (binary) rest.remove_prefix(1);
    if (power == std::string_view::npos || !(rest.empty() || rest == "b")) return bad();
    // The prefix g has index 2 and multiplies three times: 1024^3 with the i, 1000^3 without it.
    for (size_t i = 0; i <= power; ++i) mult *= binary ? 1024.0L : 1000.0L;
  }
  long double bytes = std::floor(value * mult);
  // The upper bound is 2^63: 8EiB reaches it and is refused, 8E is 8 * 10^18 and passes. Amounts
  // below one byte were floored to 0 and fail the first test.
  if (!(bytes >= 1) || bytes >= 9223372036854775808.0L) return bad();
  return static_cast<uint64_t>(bytes);
}

}  // namespace

kit::Error Job::Close() {
  resource_.reset();
  if (group_ > 0) {
    pid_t g = group_;
    // Cleared before the kill, so a second Close does not signal a group number that the system
    // may have reused.
    group_ = 0;
    return platform::KillGroup(g);
  }
  return {};
}

kit::Result<Limits> ResolveLimits(std::string_view cpu, std::string_view memory, uint32_t processors) {
  // With 0 processors, ResolveRate would see a limit such as 25% as more than all of them and
  // clamp it to 10000.
  if (processors == 0) return kit::Errorf("cannot determine system processor count");
  auto rate = ResolveRate(cpu, processors);
  if (!rate.ok()) return rate.error();
  auto bytes = ResolveMemory(memory);
  if (!bytes.ok()) return bytes.error();
  return Limits{*rate, *bytes};
}

std::string JobName(std::string_view home, filepath::Flavor flavor) {
  std::string path = filepath::Clean(flavor, home);
  if (flavor == filepath::Flavor::kWindows) {
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(path.data(), path.size(), md, &len, EVP_sha256(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string name = "Global\\Tessera.Resource.";
  // The first 16 of the digest's 32 bytes, high half of each byte first, give the 32 digits.
  for (int i = 0; i < 16; ++i) {
    name += kHex[md[i] >> 4];
    name += kHex[md[i] & 15];
  }
  return name;
}

kit::Result<Joined> JoinResources(osenv::Env& env, std::string_view home, std::string_view cpu, std::string_view memory,
                                  const platform::JobPlaces& places, pid_t pid) {
  // The job name depends on the path text alone, so a relative home used from two directories
  // would share one job.
  if (!filepath::IsAbs(filepath::kHostFlavor, home)) return kit::Errorf("Windows agent home must be absolute");
  auto limits = ResolveLimits(cpu, memory, platform::ActiveProcessorCount());
  if (!limits.ok()) return limits.error();
  if (pid == 0) pid = ::getpid();
  auto opened = platform::ResourceJob::Open(places, JobName(home), env);
  if (!opened.ok()) return kit::Errorf("create resource job: {}", opened.error());
  auto job = std::make_shared<platform::ResourceJob>(std::move(*opened));
  const platform::JobLimits want{limits->rate, limits->memory};
  if (!job->Limits()) {
    if (kit::Error err = job->SetLimits(want)) return err;
  }
  // The resolved numbers are compared, not the option text, so "2G" and "2GiB" agree.
  if (job->Limits() != want) {
    return kit::Errorf(
        "resource job limits differ from service arguments; stop all agent processes before changing limits");
  }
  auto in = job->Contains(pid);
  if (!in.ok()) return in.error();
  // A member is not added again. After an Add the job is asked once more, so the join succeeds
  // only for a confirmed member.
  if (!*in) {
    if (kit::Error err = job->Add(pid)) return kit::Errorf("assign resource job: {}", err);
    in = job->Contains(pid);
    if (!in.ok()) return in.error();
    if (!*in) return kit::Errorf("resource job membership verification failed");
  }
  platform::JobEnforcement enforced = job->Enforcement();
  return Joined{Job(std::move(job)), *limits, std::move(enforced)};
}

}  // namespace windowsagent
