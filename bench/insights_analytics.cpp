// Analytics over an index of 20,000 messages next to the bare index search
// that feeds it (the 20,000 newest summaries of the range), and the memory
// one analytics request needs.
//
//   bench_insights_analytics [--messages N] [--rounds R] [--dir PATH]
//
// Builds a made-up mailbox index in a temporary directory (or PATH), then
// alternates rounds of: the search alone; the search plus computeAnalytics
// (what /api/analytics does on the workers). Prints both medians, their
// ratio (goal: at most 1.3) and the peak resident memory of one analytics
// call above what the process held before it (goal: under 64 MiB), plus the
// process's peak over that call.

#include "internal/webmail/index/store.hpp"
#include "internal/webmail/insights/insights.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

using namespace wm::webmail;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMailbox = "bench@example.test";

// VmRSS / VmHWM in KiB.
long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(key));
  return -1;
}

// Resets the peak resident size to the current one.
bool resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return static_cast<bool>(f);
}

std::string words(std::mt19937& rng, int n) {
  static const char* kWords[] = {"report", "meeting", "budget", "lunch",  "draft",   "review",
                                 "invoice", "project", "plan",  "travel", "numbers", "question",
                                 "update", "schedule", "team",  "client", "contract", "summary"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
  }
  return out;
}

std::vector<index::indexDoc> corpus(std::size_t n, std::int64_t now) {
  std::mt19937 rng(42);
  std::vector<index::indexDoc> docs;
  docs.reserve(n);
  const std::int64_t span = 29 * 86400;
  std::size_t conv = 0;
  for (std::size_t i = 0; i < n; ++i) {
    index::indexDoc d;
    const bool own = rng() % 4 == 0;
    const int folderPick = static_cast<int>(rng() % 10);
    d.folder = own ? "Sent" : (folderPick < 7 ? "INBOX" : "Archive");
    d.uid = static_cast<std::uint32_t>(i + 1);
    auto& h = d.hdr;
    h.UID = d.uid;
    const std::string peer = "person" + std::to_string(rng() % 400) + "@example.test";
    if (own) {
      h.From = {{"Bench User", kMailbox}};
      h.To = {{"Person " + std::to_string(rng() % 400), peer}};
    } else {
      h.From = {{"Person " + std::to_string(rng() % 400), peer}};
      h.To = {{"Bench User", kMailbox}};
    }
    h.Subject = words(rng, 5);
    h.Date = now - static_cast<std::int64_t>(rng() % span);
    h.Seen = rng() % 2;
    h.Snippet = words(rng, 20).substr(0, 140);
    h.MessageID = "m" + std::to_string(i) + "@bench.test";
    // About three messages per conversation.
    if (rng() % 3 != 0 && conv > 0)
      h.References = "<c" + std::to_string(rng() % conv) + "@bench.test> <" + h.MessageID + ">";
    else
      h.References = "<c" + std::to_string(conv++) + "@bench.test>";
    if (rng() % 5 == 0) h.Category = "updates";
    d.body = words(rng, 250);  // about 1.7 KB of text
    docs.push_back(std::move(d));
  }
  return docs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t messages = 20000;
  int rounds = 15;
  std::string dirArg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--messages") messages = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--dir") dirArg = argv[i + 1];
  }

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string base = dirArg;
  bool temporary = false;
  if (base.empty()) {
    std::string t = (fs::temp_directory_path() / "wm_bench_insights_XXXXXX").string();
    base = ::mkdtemp(t.data());
    temporary = true;
  }
  auto dir = wm::safedir::Dir::open(base);
  if (!dir) {
    std::fprintf(stderr, "cannot open %s\n", base.c_str());
    return 1;
  }
  auto idx = index::MailIndex::open(kMailbox, *dir, {});
  if (!idx) {
    std::fprintf(stderr, "index: %s\n", idx.error().text.c_str());
    return 1;
  }
  auto& ix = **idx;
  if (ix.docCount() != messages) {
    (void)ix.reset();
    auto docs = corpus(messages, now);
    for (std::size_t i = 0; i < docs.size(); i += 1000) {
      std::vector<index::indexDoc> chunk(docs.begin() + static_cast<std::ptrdiff_t>(i),
                                         docs.begin() + static_cast<std::ptrdiff_t>(std::min(docs.size(), i + 1000)));
      if (auto r = ix.addDocs(chunk); !r) {
        std::fprintf(stderr, "add: %s\n", r.error().text.c_str());
        return 1;
      }
    }
  }

  const int range = 30;
  auto query = index::buildIndexQuery("newer_than:30d", kMailbox, {}, {}, now);
  insights::Mine mine;
  mine.addrs = {kMailbox};
  mine.sentFolders = {"Sent"};

  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> bare, full;
  std::size_t found = 0;
  std::int64_t checksum = 0;
  // One untimed warm-up of each (page cache, allocator).
  for (int r = -1; r < rounds; ++r) {
    auto t0 = clock::now();
    auto hits = ix.newest(query, insights::kAnalyticsMessages);
    auto t1 = clock::now();
    if (!hits) {
      std::fprintf(stderr, "search: %s\n", hits.error().text.c_str());
      return 1;
    }
    found = hits->size();
    hits = {};
    auto t2 = clock::now();
    auto hits2 = ix.newest(query, insights::kAnalyticsMessages);
    auto a = insights::computeAnalytics(*hits2, mine, range, now, insights::serverLocalTime);
    auto t3 = clock::now();
    checksum += a.Received + a.Sent + a.ReplyDebt + a.ResponseMedianMins;
    if (r >= 0) {
      bare.push_back(ms(t1 - t0));
      full.push_back(ms(t3 - t2));
    }
  }

  // computeAnalytics alone, in the server's time zone and at a fixed offset
  // (what the local-time conversion costs).
  std::vector<double> alone, fixedTz;
  {
    auto hits = ix.newest(query, insights::kAnalyticsMessages);
    const auto utc = insights::fixedOffset(0);
    for (int r = 0; r < rounds; ++r) {
      auto t0 = clock::now();
      auto a = insights::computeAnalytics(*hits, mine, range, now, insights::serverLocalTime);
      auto t1 = clock::now();
      auto b2 = insights::computeAnalytics(*hits, mine, range, now, utc);
      auto t2 = clock::now();
      checksum += a.Received + b2.Received;
      alone.push_back(ms(t1 - t0));
      fixedTz.push_back(ms(t2 - t1));
    }
  }

  // The memory of one request: peak above what the process holds once the
  // allocator has given back what earlier rounds freed.
  ::malloc_trim(0);
  const long before = statusKiB("VmRSS:");
  const bool reset = resetPeak();
  {
    auto hits = ix.newest(query, insights::kAnalyticsMessages);
    auto a = insights::computeAnalytics(*hits, mine, range, now, insights::serverLocalTime);
    checksum += a.Received;
  }
  const long peak = statusKiB("VmHWM:");

  const double b = median(bare), f = median(full);
  std::printf("messages indexed %zu, found %zu (range %d days), rounds %d\n", messages, found, range,
              rounds);
  std::printf("bare index search (newest %zu summaries): median %.1f ms\n", insights::kAnalyticsMessages, b);
  std::printf("search + analytics:                       median %.1f ms\n", f);
  std::printf("ratio analytics/search: %.2f (goal <= 1.3)\n", f / b);
  std::printf("computeAnalytics alone: median %.1f ms (server time zone), %.1f ms (fixed offset)\n",
              median(alone), median(fixedTz));
  if (reset)
    std::printf("memory of one analytics call: %.1f MiB above %.1f MiB resident (goal < 64 MiB); process peak %.1f MiB\n",
                (peak - before) / 1024.0, before / 1024.0, peak / 1024.0);
  else
    std::printf("memory: peak reset not available; process peak %.1f MiB\n", peak / 1024.0);
  std::printf("(checksum %lld)\n", static_cast<long long>(checksum));
  if (temporary) fs::remove_all(base);
  return 0;
}
