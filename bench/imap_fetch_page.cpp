// Message-list page fetch: one UID FETCH of 200 messages with the page items
// (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE, two 2 KiB body sections and
// five header fields) from a 10,000-message folder, through our client and
// through Python's imaplib with the same command in the same run; then the
// parser's throughput on the recorded FETCH response.
//
//   bench_imap_fetch_page [rounds]
// Needs the local mail stack (scripts/mailstack.sh) and root (it adds and
// removes a throwaway mailbox). Build Release: Debug numbers say nothing.

#include "platform/imap/client.hpp"
#include "platform/imap/command.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef WM_SOURCE_DIR
// Lets the file build without the definition; script paths then resolve against the working
// directory.
#define WM_SOURCE_DIR "."
#endif

namespace {

using namespace wm;
using namespace wm::imap;
using Clock = std::chrono::steady_clock;

const std::string kScripts = WM_SOURCE_DIR "/scripts";
const std::string kBench = WM_SOURCE_DIR "/bench";
const std::string kRoot = "/var/lib/vexlo-test";
const std::string kMaildirs = "/var/lib/vexlo-mail/vmail";
// kMessages is how many messages go into the folder; kPage is how many UIDs each timed fetch
// requests.
constexpr int kMessages = 10000;
constexpr int kPage = 200;

// Random lowercase hex of length n. The generator is seeded once per process from random_device,
// so every run gets a fresh user name, password and capture file name.
std::string hex(std::size_t n) {
  static std::mt19937_64 rng(std::random_device{}());
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
  return s;
}

// Builds message i deterministically. The body has 40 + i % 60 lines, so between 40 and 99. Every
// third subject is an encoded word, and the minute field stays within 10 to 59. Even i gives
// multipart/alternative carrying the body as both plain and HTML; odd i gives a single text/plain
// part. For example, i = 6 yields 46 lines, an encoded subject and two parts.
std::string message(int i) {
  std::string body;
  for (int k = 0; k < 40 + i % 60; ++k) body += "Line " + std::to_string(k) + " of message " + std::to_string(i) + " with some text.\r\n";
  std::string subject = (i % 3 == 0) ? "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_Nr._" + std::to_string(i) + "?=" : "Report number " + std::to_string(i);
  std::string m = "From: \"Sender " + std::to_string(i % 50) + "\" <sender" + std::to_string(i % 50) + "@example.test>\r\n"
                  "To: a@example.test, \"B\" <b@example.test>\r\n"
                  "Subject: " + subject + "\r\n"
                  "Date: Mon, 01 Jan 2024 10:" + std::to_string(10 + i % 50) + ":00 +0000\r\n"
                  "Message-ID: <m" + std::to_string(i) + "@example.test>\r\n"
                  "References: <r" + std::to_string(i / 2) + "@example.test> <r" + std::to_string(i / 3) + "@example.test>\r\n"
                  "List-Id: <list.example.test>\r\n"
                  "MIME-Version: 1.0\r\n";
  if (i % 2 == 0) {
    m += "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body +
         "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + body + "</p>\r\n--b--\r\n";
  } else {
    m += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
  }
  return m;
}

// Runs one coroutine to completion on a private io_context. co_spawn schedules it, and run()
// returns only when no work is left, so each call blocks until the body finishes.
template <class F>
void runCo(F body) {
  asio::io_context io;
  auto task = [&]() -> awaitable<void> { co_await body(io); };
  asio::co_spawn(io, task, logUnhandled);
  io.run();
}

// Takes v by value so sorting leaves the caller's samples alone. For an even count it returns the
// upper middle element; four samples give the third smallest. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The same fetch items written as IMAP text, handed to the Python reference so both clients send
// the same command. They must stay in step with the FetchItems built in main.
const char* kItems =
    "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[1]<0.2048> BODY.PEEK[1.1]<0.2048> "
    "BODY.PEEK[HEADER.FIELDS (References List-Id List-Unsubscribe Precedence Auto-Submitted)])";

}  // namespace

int main(int argc, char** argv) {
  // An argument gives at least 3 rounds; a non-numeric argument parses as 0 and so becomes 3.
  // Without an argument the count is 15.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  if (std::system((kScripts + "/mailstack.sh start >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "mail stack did not start\n");
    return 1;
  }
  const std::string user = "bench-" + hex(8) + "@example.test";
  const std::string password = hex(16);
  if (std::system(("python3 " + kScripts + "/mailfixture.py adduser " + kRoot + " " + user + " " + password).c_str()) != 0) {
    std::fprintf(stderr, "could not add the mailbox\n");
    return 1;
  }
  const std::string folder = "Bench";
  std::vector<double> ours;
  std::vector<std::uint32_t> page;
  bool ok = true;
  ConnectOptions opts;
  opts.tlsServerName = "mail.vexlo.test";

  // The folder is filled straight into its maildir (one APPEND per message
  // costs the server an fsync each); the server indexes it at the first SELECT.
  {
    const std::string at = user.substr(user.find('@') + 1);
    const std::string dir = kMaildirs + "/" + at + "/" + user.substr(0, user.find('@')) + "/." + folder;
    std::filesystem::create_directories(dir + "/cur");
    std::filesystem::create_directories(dir + "/new");
    std::filesystem::create_directories(dir + "/tmp");
    auto t0 = Clock::now();
    // A per-message counter keeps every file name unique. The flag suffix after ":2," is S
    // whenever i % 4 is nonzero, so messages 0, 4, 8 and so on are left unseen.
    for (int i = 0; i < kMessages; ++i) {
      std::ofstream out(dir + "/cur/" + std::to_string(1700000000 + i) + ".M" + std::to_string(i) + "P1.bench:2," +
                            (i % 4 ? "S" : ""),
                        std::ios::binary);
      out << message(i);
    }
    // Ownership moves to the vmail account that the maildir tree belongs to; the return value is
    // not checked.
    std::system(("chown -R vmail:vmail '" + dir + "'").c_str());
    std::printf("filled %d messages in %.1f s\n", kMessages, std::chrono::duration<double>(Clock::now() - t0).count());
  }

  FetchItems items;
  items.flags = items.envelope = items.internalDate = items.bodyStructure = true;
  // Sections 1 and 1.1 are limited to bytes 0 to 2047, plus the five header fields, matching
  // kItems.
  items.sections = {FetchSection::partial("1", 0, 2048), FetchSection::partial("1.1", 0, 2048),
                    FetchSection::headerFields({"References", "List-Id", "List-Unsubscribe", "Precedence",
                                                "Auto-Submitted"})};
  // One block of timed fetches through our client, on a fresh logged-in
  // connection, after one untimed warm-up fetch.
  auto oursBlock = [&](int n) {
    runCo([&](asio::io_context& io) -> awaitable<void> {
      auto fail = [&](const Error& e) {
        std::fprintf(stderr, "fetch: %s\n", e.text.c_str());
        ok = false;
      };
      auto c = co_await Connection::connect(io.get_executor(), opts);
      if (!c) co_return fail(c.error());
      if (auto l = co_await (*c)->login(user, password); !l) co_return fail(l.error());
      // Timing starts before SELECT, so the first block's printout includes the server indexing
      // the folder.
      auto t0 = Clock::now();
      auto sel = co_await (*c)->select(folder);
      if (!sel) co_return fail(sel.error());
      // Only the first block fills page. It lists every UID, sorts them descending and keeps the
      // 200 highest. page is shared by reference with refBlock and the capture, so all of them
      // fetch the same UIDs.
      if (page.empty()) {
        std::printf("first SELECT (server indexes the folder): %.0f ms, %u messages\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), sel->exists);
        auto all = co_await (*c)->uidSearch(SearchKey::all());
        if (!all) co_return fail(all.error());
        if (all->size() < kPage) co_return fail(makeError("folder too small"));
        std::sort(all->rbegin(), all->rend());
        page.assign(all->begin(), all->begin() + kPage);
      }
      // Untimed warm-up fetch on this connection before any sample is taken.
      if (auto w = co_await (*c)->uidFetch(page, items); !w) co_return fail(w.error());
      for (int r = 0; r < n; ++r) {
        auto t1 = Clock::now();
        auto f = co_await (*c)->uidFetch(page, items);
        // The sample is stored before the result is checked, so a failing round still adds its
        // time. Setting ok to false then stops the block loop in main.
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        if (!f) co_return fail(f.error());
        // A reply with anything other than exactly kPage messages counts as a failure.
        if (f->size() != kPage) co_return fail(makeError("short page"));
      }
      co_await (*c)->logout();
    });
  };
  std::vector<double> ref;
  const std::string itemText = kItems;
  // Runs the Python client for n rounds and reads whitespace-separated numbers from its output
  // into ref. If popen fails, nothing is added, and the later ref.empty() check reports the
  // failure.
  auto refBlock = [&](int n) {
    std::string cmd = "python3 " + kBench + "/imap_reference.py time '" + user + "' '" + password + "' " + folder +
                      " " + formatSequenceSet(page) + " '" + itemText + "' " + std::to_string(n);
    if (FILE* p = popen(cmd.c_str(), "r")) {
      double t;
      while (std::fscanf(p, "%lf", &t) == 1) ref.push_back(t);
      pclose(p);
    }
  };
  // Blocks alternate so that both clients see the same server caches and
  // the same machine load.
  const int blocks = 3;
  for (int b = 0; b < blocks && ok; ++b) {
    // Each block runs ceil(rounds / 3) rounds, so the sample count can exceed rounds. 15 gives 5
    // per block; 16 gives 6 per block and 18 samples per client.
    oursBlock((rounds + blocks - 1) / blocks);
    // If our block failed, the reference block is skipped and the loop ends.
    if (ok) refBlock((rounds + blocks - 1) / blocks);
  }
  if (!ok || ref.empty()) {
    std::fprintf(stderr, "fetch failed\n");
    return 1;
  }
  const std::string set = formatSequenceSet(page);
  const std::string capture = "/tmp/bench-imap-fetch-" + hex(6) + ".raw";
  // Records the raw server reply to the same fetch into capture. If this step fails, it shows up
  // later as an empty file and the "no recorded response" exit.
  std::system(("python3 " + kBench + "/imap_reference.py capture '" + user + "' '" + password + "' " + folder + " " + set +
               " '" + itemText + "' " + capture)
                  .c_str());
  // The mailbox is removed here, before the parser test, which needs only the capture file.
  std::system(("python3 " + kScripts + "/mailfixture.py deluser " + kRoot + " " + user + " >/dev/null").c_str());

  const double oursMedian = median(ours);
  const double refMedian = median(ref);
  std::printf("page fetch, %d of %d messages, %zu rounds each, alternating blocks:\n", kPage, kMessages, ours.size());
  std::printf("  ours      median %8.2f ms, best %.2f\n", oursMedian, *std::min_element(ours.begin(), ours.end()));
  std::printf("  imaplib   median %8.2f ms, best %.2f\n", refMedian, *std::min_element(ref.begin(), ref.end()));
  std::printf("  ratio ours/imaplib %.3f (goal <= 1.1)\n", oursMedian / refMedian);

  // Parser throughput on the recorded response (the tagged OK included).
  std::string raw = readFile(capture);
  std::remove(capture.c_str());
  // Everything before the first "* " is dropped, so parsing starts at an untagged response.
  const std::size_t start = raw.find("* ");
  if (start == std::string::npos) {
    std::fprintf(stderr, "no recorded response\n");
    return 1;
  }
  raw.erase(0, start);
  std::printf("recorded FETCH response: %zu bytes\n", raw.size());
  for (bool decode : {false, true}) {
    ResponseParser parser;
    std::string work;
    std::size_t responses = 0;
    // Repetitions are sized so that about 209,715,200 bytes are parsed in total, with a minimum of
    // 20. A 2 MiB capture gives 100 repetitions; a 20 MiB capture gives 20.
    const int reps = std::max<int>(20, static_cast<int>((200u << 20) / raw.size()));
    auto t0 = Clock::now();
    for (int r = 0; r < reps; ++r) {
      work = raw;  // parsing unescapes quoted strings in place
      std::size_t pos = 0;
      while (pos < work.size()) {
        Response resp;
        std::size_t used = 0;
        // Parses one complete response starting at pos and reports its length in used. Any result
        // other than done ends the current repetition.
        auto res = parser.parse(std::span<char>(work.data() + pos, work.size() - pos), resp, used);
        if (res != ResponseParser::Result::done) break;
        pos += used;
        ++responses;
        if (decode && resp.kind == ResponseKind::untagged) {
          // In the second pass, untagged responses also go through decodeFetch; any decode failure
          // exits with status 1.
          auto m = decodeFetch(resp);
          if (!m) return 1;
        }
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The copy of the input per repetition is included; it is small next to parsing.
    std::printf("  parser%s: %.0f MB/s (goal >= 200 for the parser), %zu responses\n",
                decode ? " + decoders" : "", static_cast<double>(raw.size()) * reps / secs / 1e6, responses);
  }
  return 0;
}
