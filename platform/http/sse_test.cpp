/*
 * Tests the event-stream writer by running it in runHandler against a ResponseRecorder. They check
 * the headers, status and flush that start sends, and that start refuses an answer that has begun.
 * They also check the exact bytes of each comment and event, and that writes fail after the
 * recorder hangs up.
 */
#include "platform/http/sse.hpp"

#include "platform/http/recorder.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace wm::http::sse {
namespace {

namespace bj = boost::json;

TEST(EventStream, StartSetsTheStreamHeadersAndFlushes) {
  Request r;
  ResponseRecorder w;
  runHandler([](Request&, ResponseRecorder& w) -> awaitable<void> {
    auto s = co_await Writer::start(w);
    EXPECT_TRUE(s);
  }, r, w);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sentHeader().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.sentHeader().get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.sentHeader().get("X-Accel-Buffering"), "no");
  // start flushes exactly once and writes headers only, so the body stays empty.
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(w.body, "");
}

TEST(EventStream, StartRefusesAnAnswerThatHasBegun) {
  Request r;
  ResponseRecorder w;
  runHandler([](Request&, ResponseRecorder& w) -> awaitable<void> {
    w.writeHeader(404);
    auto s = co_await Writer::start(w);
    EXPECT_FALSE(s);
  }, r, w);
  // The 404 is kept and nothing is flushed, because start returns before setting any header or
  // flushing.
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.flushes, 0);
}

TEST(EventStream, BlocksAreWrittenAndFlushedOneByOne) {
  struct Case {
    const char* what;
    std::function<awaitable<Result<void>>(Writer&)> write;
    const char* want;
  };
  const Case cases[] = {
      {"comment", [](Writer& s) { return s.comment("connected"); }, ": connected\n\n"},
      {"comment with line breaks", [](Writer& s) { return s.comment("a\nb\r\nc"); }, ": a b  c\n\n"},
      {"event without id", [](Writer& s) { return s.event("mail", 0, bj::object{}); },
       "event: mail\ndata: {}\n\n"},
      {"event with id", [](Writer& s) { return s.event("mail", 42, bj::object{{"n", 1}}); },
       "id: 42\nevent: mail\ndata: {\"n\":1}\n\n"},
      {"unnamed event", [](Writer& s) { return s.event("", 0, bj::array{1, 2}); }, "data: [1,2]\n\n"},
      {"name with a line break", [](Writer& s) { return s.event("a\ndata: x", 0, nullptr); },
       "event: a data: x\ndata: null\n\n"},
      {"data with line breaks stays on one line",
       [](Writer& s) { return s.event("m", 0, bj::string("x\ny</script>")); },
       "event: m\ndata: \"x\\ny\\u003c/script\\u003e\"\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request r;
    ResponseRecorder w;
    runHandler([&](Request&, ResponseRecorder& w) -> awaitable<void> {
      auto s = co_await Writer::start(w);
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto res = co_await c.write(**s);
      EXPECT_TRUE(res);
    }, r, w);
    EXPECT_EQ(w.body, c.want);
    // One flush comes from start and one from the single block's send.
    EXPECT_EQ(w.flushes, 2);
  }
}

TEST(EventStream, AGonePeerIsAnError) {
  Request r;
  ResponseRecorder w;
  runHandler([](Request&, ResponseRecorder& w) -> awaitable<void> {
    auto s = co_await Writer::start(w);
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await (*s)->comment("one"));
    // After hangUp the comment and the event both fail, so only ": one" reaches the body.
    w.hangUp();
    EXPECT_FALSE(co_await (*s)->comment("two"));
    EXPECT_FALSE(co_await (*s)->event("mail", 0, bj::object{}));
  }, r, w);
  EXPECT_EQ(w.body, ": one\n\n");
}

}  // namespace
}  // namespace wm::http::sse
