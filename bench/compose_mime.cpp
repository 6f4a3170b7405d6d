// buildMIME throughput against plain base64 encoding of the same bytes, in
// the same run: a message with 10 MB of attachments, and a 200 KB HTML
// message with five pasted images. After the table, one ratio per case
// (buildMIME bytes per second / base64 bytes per second; the goal is 0.5 or
// more).

#include "internal/webmail/compose/mime_build.hpp"
#include "platform/crypto/crypto.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace {

using wm::compose::outAttach;
using wm::compose::outgoing;

// Fills n bytes eight at a time from a 64-bit Mersenne Twister seeded with seed, so one seed
// always yields the same bytes. When n is not a multiple of 8, the last n % 8 bytes stay zero. The
// sizes used here, 2,000,000 and 24 × 1024, both divide by 8.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const auto x = rng();
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

// Keeps the raw attachment bytes next to the message that carries them, so the base64 baseline and
// buildMIME are measured on the same 10,000,000 source bytes.
struct Attachments {
  std::string raw;  // all attachment bytes, concatenated
  outgoing msg;
};

// Built on the first call through a function-local static. Generation cost therefore falls outside
// every timed loop, and both attachment benchmarks share one instance.
const Attachments& attachments() {
  static const Attachments a = [] {
    Attachments r;
    r.msg.To = {"Bob <bob@example.org>"};
    r.msg.Subject = "Quarterly figures";
    r.msg.Text = "See attached.";
    constexpr size_t kFiles = 5;
    constexpr size_t kEach = 2 * 1000 * 1000;
    for (size_t i = 0; i < kFiles; ++i) {
      // Seeds 1 to 5 give five different files. Each file is base64-encoded once here, and that
      // text is what the attachment entry holds.
      const std::string bytes = randomBytes(kEach, static_cast<unsigned>(i + 1));
      r.raw += bytes;
      r.msg.Attachments.push_back(
          outAttach{"file" + std::to_string(i) + ".bin", "application/octet-stream", wm::crypto::base64Encode(bytes)});
    }
    return r;
  }();
  return a;
}

// The HTML case is also built once. It has five paragraphs, each followed by a data-URL image of
// 24,576 random bytes (32,768 base64 characters). Filler paragraphs are then appended until the
// HTML is at least 204,800 bytes, and the closing tag comes last.
const outgoing& pastedImages() {
  static const outgoing o = [] {
    outgoing r;
    r.To = {"Bob <bob@example.org>"};
    r.Subject = "Screenshots";
    std::string html = "<div>";
    for (int i = 0; i < 5; ++i) {
      html += "<p>Step " + std::to_string(i + 1) + ": as you can see below, the dialog now shows the new options.</p>";
      html += "<img src=\"data:image/png;base64," + wm::crypto::base64Encode(randomBytes(24 * 1024, 100 + i)) +
              "\" alt=\"step\">";
    }
    // The filler carries multi-byte UTF-8 sequences, so the body is not pure ASCII.
    while (html.size() < 200 * 1024) {
      html += "<p>Some more explanatory text with <b>markup</b>, a <a href=\"https://example.org/x\">link</a> "
              "and \xc3\xa9l\xc3\xa8ves \xe2\x80\x94 typical of a long reply.</p>\n";
    }
    html += "</div>";
    r.HTML = html;
    return r;
  }();
  return o;
}

void BM_Base64_Attachments(benchmark::State& state) {
  const auto& a = attachments();
  for (auto _ : state) benchmark::DoNotOptimize(wm::crypto::base64Encode(a.raw));
  // Both attachment benchmarks credit the same raw byte count, so their bytes_per_second figures
  // compare directly, even though this one encodes the whole concatenation in one call.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.raw.size()));
}

void BM_BuildMIME_Attachments(benchmark::State& state) {
  const auto& a = attachments();
  for (auto _ : state) {
    auto msg = wm::compose::buildMIME("alice@example.org", "Alice", a.msg);
    // A failed build marks the run as an error. The reporter below drops error runs, so no ratio
    // is printed for that case.
    if (!msg) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.raw.size()));
}

void BM_Base64_PastedImages(benchmark::State& state) {
  const auto& o = pastedImages();
  for (auto _ : state) benchmark::DoNotOptimize(wm::crypto::base64Encode(o.HTML));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(o.HTML.size()));
}

void BM_BuildMIME_PastedImages(benchmark::State& state) {
  const auto& o = pastedImages();
  for (auto _ : state) {
    auto msg = wm::compose::buildMIME("alice@example.org", "Alice", o);
    if (!msg) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(msg);
  }
  // The credited size is the HTML text, which is exactly the input the base64 baseline encodes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(o.HTML.size()));
}

BENCHMARK(BM_Base64_Attachments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildMIME_Attachments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64_PastedImages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildMIME_PastedImages)->Unit(benchmark::kMicrosecond);

// Console output plus the bytes-per-second figure of every run.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Stores bytes_per_second for each plain iteration run under its benchmark name. Aggregate rows
  // and failed runs are skipped, and a later run with the same name overwrites an earlier one.
  // Every run is then passed on to the console reporter.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Each ratio divides the buildMIME rate by the base64 rate of the same case. A case is skipped
  // without output when either rate is missing or the baseline is not positive. For example, 300
  // MB/s against 600 MB/s prints 0.50.
  for (const char* name : {"Attachments", "PastedImages"}) {
    const auto build = reporter.rates.find(std::string("BM_BuildMIME_") + name);
    const auto plain = reporter.rates.find(std::string("BM_Base64_") + name);
    if (build == reporter.rates.end() || plain == reporter.rates.end() || plain->second <= 0) continue;
    std::printf("ratio %-13s buildMIME / base64 = %.2f (goal >= 0.50)\n", name, build->second / plain->second);
  }
  return 0;
}
