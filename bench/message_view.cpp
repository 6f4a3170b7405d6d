// Throughput of opening a message without IMAP: parseMessage, then the view
// answer (sanitised HTML, trackers, sender verdict, unsubscribe data), on a
// corpus of varied messages made here. Reported as bytes of raw message per
// second.

#include "internal/webmail/read/html_cap.hpp"
#include "internal/webmail/read/message_view.hpp"
#include "internal/webmail/read/security.hpp"
#include "internal/webmail/read/trackers.hpp"
#include "internal/webmail/read/unsub_info.hpp"
#include "platform/html/bound.hpp"
#include "platform/html/sanitizer.hpp"
#include "platform/mime/message.hpp"

#include <gumbo.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace wm;

// Random base64 text for roughly bytes of payload: bytes / 3 * 4 characters, with CRLF after every
// 76th and one final CRLF. For 1 << 20 this gives 1,398,100 characters, i.e. 18,396 full lines and
// a 4-character tail.
std::string base64Lines(size_t bytes, unsigned seed) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  std::string out;
  size_t chars = bytes / 3 * 4;
  for (size_t i = 0; i < chars; ++i) {
    out.push_back(alphabet[rng() % 64]);
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// Shared header block for every corpus message. subject is also reused inside Message-ID, so
// callers pass single words. The Authentication-Results and List-Unsubscribe headers give the
// verdict and unsubscribe steps something to parse.
std::string headers(const std::string& subject, const std::string& type) {
  return "From: Shop News <news@shop.example>\r\nTo: ann@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 03 Mar 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@shop.example>\r\nAuthentication-Results: mail.vexlo.test; spf=pass dkim=pass "
         "header.d=shop.example; dmarc=pass\r\nList-Unsubscribe: <https://shop.example/u>, "
         "<mailto:u@shop.example>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
         "MIME-Version: 1.0\r\nContent-Type: " + type + "\r\n\r\n";
}

// A newsletter of about `bytes` of HTML: tables, styled text, tracked links
// and images, a tracking pixel.
std::string newsletterHTML(size_t bytes) {
  std::string html = "<html><body><table width=\"100%\" cellpadding=\"0\">";
  int i = 0;
  // Appends whole rows until the size is reached, so the result overshoots by less than one row.
  // Each row holds a numbered click link wrapped around a remote image.
  while (html.size() < bytes) {
    html += "<tr><td style=\"padding:8px;font-family:Arial\"><h2>Offer " + std::to_string(i) +
            "</h2><p>Lorem ipsum dolor sit amet, <b>consectetur</b> adipiscing elit &amp; more.</p>"
            "<a href=\"https://click.shop.example/c?id=" + std::to_string(i) +
            "&amp;u=42\"><img src=\"https://cdn.shop.example/img/" + std::to_string(i) +
            ".jpg\" width=\"600\" alt=\"Offer\"></a></td></tr>\r\n";
    ++i;
  }
  // The final 1×1 remote image is the tracking pixel in the corpus.
  return html + "</table><img src=\"https://shop.us1.list-manage.com/o.gif\" width=1 height=1></body></html>";
}

// Builds five messages. The first is a 100 KiB HTML-only newsletter. The second is
// multipart/alternative with 20,000 plain bytes and 40 KiB of HTML. The third is a koi8-r plain
// body of 30,000 non-ASCII bytes. The fourth is multipart/mixed with base64 attachments of about 1
// MiB and 512 KiB. The fifth is multipart/related whose HTML points at an inline image by
// Content-ID.
std::vector<std::string> corpus() {
  std::vector<std::string> c;
  c.push_back(headers("newsletter", "text/html; charset=utf-8") + newsletterHTML(100 * 1024));
  c.push_back(headers("alternative", "multipart/alternative; boundary=b") + "--b\r\nContent-Type: text/plain\r\n\r\n" +
              std::string(20000, 'p') + "\r\n--b\r\nContent-Type: text/html\r\n\r\n" + newsletterHTML(40 * 1024) +
              "\r\n--b--\r\n");
  c.push_back(headers("plain", "text/plain; charset=koi8-r") + std::string(30000, '\xe1'));
  c.push_back(headers("attachments", "multipart/mixed; boundary=m") +
              "--m\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
              "--m\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
              base64Lines(1 << 20, 1) + "--m\r\nContent-Type: image/jpeg; name=b.jpg\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(512 << 10, 2) + "--m--\r\n");
  c.push_back(headers("related", "multipart/related; boundary=r") +
              "--r\r\nContent-Type: text/html\r\n\r\n<p>Hi</p><img src=\"cid:logo@x\">\r\n"
              "--r\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
              base64Lines(64 << 10, 3) + "--r--\r\n");
  return c;
}

// One full open: parse, then buildMessageResponse over the parsed result and the raw text. The
// parse result is dereferenced unchecked, so every message passed in must parse. unsubscribedAt
// answers 0 for any argument.
void openMessage(const std::string& raw) {
  auto parsed = mime::parseMessage(raw);
  webmail::ViewInput in;
  in.uid = 1;
  in.folder = "INBOX";
  in.raw = raw;
  in.mailHost = "mail.vexlo.test";
  in.unsubscribedAt = [](std::string_view) { return std::int64_t{0}; };
  auto view = webmail::buildMessageResponse(*parsed, in);
  benchmark::DoNotOptimize(view);
}

void BM_OpenCorpus(benchmark::State& state) {
  auto c = corpus();
  size_t total = 0;
  for (const auto& m : c) total += m.size();
  // Each iteration opens all five messages, and the credit is their summed raw size per iteration.
  for (auto _ : state)
    for (const auto& m : c) openMessage(m);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_OpenCorpus)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  auto c = corpus();
  size_t total = 0;
  for (const auto& m : c) total += m.size();
  for (auto _ : state)
    for (const auto& m : c) benchmark::DoNotOptimize(mime::parseMessage(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_Newsletter100K(benchmark::State& state) {
  std::string raw = headers("newsletter", "text/html; charset=utf-8") + newsletterHTML(100 * 1024);
  for (auto _ : state) openMessage(raw);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_Newsletter100K)->Unit(benchmark::kMillisecond);

// The newsletter's first open taken apart, each step alone, next to the
// reference: one HTML5 parse of the same HTML (gumbo, default options, tree
// destroyed) -- sanitising should cost about that.
std::string newsletterRaw() { return headers("newsletter", "text/html; charset=utf-8") + newsletterHTML(100 * 1024); }

// Reference cost: a plain HTML5 parse whose tree is freed each iteration, with no sanitising. No
// byte count is set, so only time is reported.
void BM_NewsletterGumboParse(benchmark::State& state) {
  std::string html = newsletterHTML(100 * 1024);
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
}
BENCHMARK(BM_NewsletterGumboParse)->Unit(benchmark::kMicrosecond);

// Range 0 sanitises with an empty policy. Range 1 allows the eight element names the newsletter
// uses, which shows what an allow list adds to the bare pass.
void BM_NewsletterBarePass(benchmark::State& state) {
  std::string html = newsletterHTML(100 * 1024);
  html::Policy none;
  html::Policy tags;
  tags.allowElements({"table", "tr", "td", "h2", "p", "b", "a", "img"});
  const html::Policy& p = state.range(0) ? tags : none;
  for (auto _ : state) benchmark::DoNotOptimize(html::sanitizeOnce(html, p));
}
BENCHMARK(BM_NewsletterBarePass)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// Each range value times one stage of opening the newsletter on its own, using one message parsed
// outside the loop. Value 0 re-parses the raw text, 1 to 6 run a single check each, and 7 falls to
// the default, which computes the view without parsing.
void BM_NewsletterStep(benchmark::State& state) {
  std::string raw = newsletterRaw();
  auto parsed = mime::parseMessage(raw);
  const std::string& html = parsed->html;
  // The sender list is copied once so the verdict step does not read through parsed on every
  // iteration.
  webmail::AddressList from = parsed->from;
  switch (state.range(0)) {
    case 0:
      state.SetLabel("mime parse");
      for (auto _ : state) benchmark::DoNotOptimize(mime::parseMessage(raw));
      break;
    case 1:
      state.SetLabel("sanitize");
      for (auto _ : state) benchmark::DoNotOptimize(webmail::sanitizeBoundedHTML(html, false));
      break;
    case 2:
      state.SetLabel("bound");
      for (auto _ : state) benchmark::DoNotOptimize(html::boundHTML(html));
      break;
    case 3:
      state.SetLabel("remote images");
      for (auto _ : state) benchmark::DoNotOptimize(webmail::hasRemoteImages(html));
      break;
    case 4:
      state.SetLabel("trackers");
      for (auto _ : state) benchmark::DoNotOptimize(webmail::detectTrackers(html));
      break;
    case 5:
      state.SetLabel("verdict");
      for (auto _ : state)
        benchmark::DoNotOptimize(webmail::analyzeSecurity(raw, from, parsed->replyTo, "mail.vexlo.test"));
      break;
    case 6:
      state.SetLabel("unsubscribe");
      for (auto _ : state) benchmark::DoNotOptimize(webmail::parseUnsubscribe(raw));
      break;
    default: {
      state.SetLabel("view (no parse)");
      // Unlike openMessage, this input leaves unsubscribedAt unset.
      webmail::ViewInput in;
      in.uid = 1;
      in.folder = "INBOX";
      in.raw = raw;
      in.mailHost = "mail.vexlo.test";
      for (auto _ : state) benchmark::DoNotOptimize(webmail::computeView(*parsed, in));
    }
  }
}
BENCHMARK(BM_NewsletterStep)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

// Times the verdict alone on a minimal message. Its From carries a display name and an address on
// a domain other than the one in Authentication-Results, and the same list is passed as reply-to.
void BM_Verdict(benchmark::State& state) {
  std::string raw = headers("verdict", "text/plain") + "x";
  webmail::AddressList from = std::vector<mime::Address>{{"PayPal Service", "service@mail.paypal.co.uk"}};
  for (auto _ : state) benchmark::DoNotOptimize(webmail::analyzeSecurity(raw, from, from, "mail.vexlo.test"));
}
BENCHMARK(BM_Verdict);

}  // namespace

// Google Benchmark's main parses the command-line flags and runs every benchmark registered in
// this file.
BENCHMARK_MAIN();
