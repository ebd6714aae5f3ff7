// The protocol sessions over an in-memory transport that fails or stalls where the test says: an HTTP/2
// stream reset while its sibling keeps running, a client that stops reading mid-stream, a write error after
// a number of bytes, and handlers served on the loop itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/fake_transport.h"
#include "tests/support/signal.h"
#include "tests/support/tls_client.h"

namespace tarvik::httpd::detail {
namespace {

using namespace std::chrono_literals;
using testing::Signal;
using testing::TLSClient;


struct sessionRig {
  FakeTransport t;
  std::shared_ptr<Session> s;

  sessionRig(bool h2, std::shared_ptr<ServerCore> core) {
    ConnInfo info{"192.0.2.7:40000", ""};
    s = h2 ? NewH2Session(&t, std::move(core), info) : NewH1Session(&t, std::move(core), info);
    t.Attach(s);
    s->Start();
  }
  bool Run(const std::function<bool()>& done, Duration d = 5s) { return t.Loop().RunUntil(done, d); }
  bool OutHas(std::string_view text) const { return t.Out().find(text) != std::string::npos; }
};

// A handler that sends `chunk` and flushes until the client is gone, then records how it ended.
Handler streamer(std::string chunk, Signal& ended, std::atomic<bool>& ctxDone) {
  return [chunk = std::move(chunk), &ended, &ctxDone](ResponseWriter& w, Request& r) {
    while (w.Write(chunk) && w.Flush()) {
      if (r.ctx.Done()) break;
    }
    ctxDone = r.ctx.Done();
    ended.Set(1);
  };
}

TEST(Session, HTTP2ResetOfOneStreamLeavesItsSiblingRunning) {
  Signal tickerEnded, release;
  std::atomic<bool> tickerCtxDone{false};
  auto ticker = streamer("tick ", tickerEnded, tickerCtxDone);
  auto core = NewTestCore(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/ticks") return ticker(w, r);
        release.WaitFor(1, 10s);
        w.Write("sibling done");
      },
      false);
  sessionRig rig(true, core);
  rig.t.Feed(TLSClient::H2Preface() + TLSClient::H2Headers(1, "GET", "/ticks", true) +
             TLSClient::H2Headers(3, "GET", "/sibling", true));
  ASSERT_TRUE(rig.Run([&] { return rig.OutHas("tick "); }));
  // RST_STREAM CANCEL on stream 1.
  rig.t.Feed(TLSClient::H2Frame(3, 0, 1, std::string("\0\0\0\x08", 4)));
  ASSERT_TRUE(rig.Run([&] { return tickerEnded.Get() == 1; })) << "the reset stream's handler kept running";
  EXPECT_TRUE(tickerCtxDone.load());
  EXPECT_FALSE(rig.t.Closed());
  release.Set(1);
  EXPECT_TRUE(rig.Run([&] { return rig.OutHas("sibling done"); })) << "the sibling stream was lost";
  EXPECT_FALSE(rig.t.Closed());
}

TEST(Session, ClientThatStopsReadingEndsTheResponse) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Signal ended;
    std::atomic<bool> ctxDone{false};
    auto core = NewTestCore(streamer(std::string(4096, 'x'), ended, ctxDone), false);
    sessionRig rig(h2, core);
    rig.t.Feed(h2 ? TLSClient::H2Preface() + TLSClient::H2Headers(1, "GET", "/", true)
                  : "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(rig.Run([&] { return rig.t.Out().size() > 4096; }));
    rig.t.Stall();
    // The handler is held for the write timeout (300 ms here), then let go.
    EXPECT_TRUE(rig.Run([&] { return ended.Get() == 1; })) << "the handler is still held";
    EXPECT_TRUE(ctxDone.load());
    if (!h2) {
      EXPECT_TRUE(rig.t.Closed()) << "HTTP/1.1 cannot go on after a cut response";
    }
  }
}

TEST(Session, WriteErrorAfterSomeBytesEndsTheHandler) {
  for (bool h2 : {false, true}) {
    for (size_t after : {10u, 300u, 5000u}) {
      SCOPED_TRACE(::testing::Message() << (h2 ? "HTTP/2" : "HTTP/1.1") << " after " << after);
      Signal ended;
      std::atomic<bool> ctxDone{false};
      auto core = NewTestCore(streamer(std::string(1000, 'y'), ended, ctxDone), false);
      sessionRig rig(h2, core);
      size_t before = rig.t.Out().size();  // HTTP/2 has sent its SETTINGS already
      rig.t.FailAfter(after);
      rig.t.Feed(h2 ? TLSClient::H2Preface() + TLSClient::H2Headers(1, "GET", "/", true)
                    : "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(rig.Run([&] { return ended.Get() == 1; }));
      EXPECT_TRUE(ctxDone.load());
      EXPECT_TRUE(rig.t.Closed());
      EXPECT_LE(rig.t.Out().size(), before + after);
    }
  }
}

// Handlers marked to run inline answer on the loop thread, with no handler thread involved, and still get
// a body that arrived in pieces.
TEST(Session, InlineHandlersRunOnTheLoop) {
  auto loopThread = std::this_thread::get_id();
  std::atomic<int> offLoop{0};
  auto core = NewTestCore(
      [&](ResponseWriter& w, Request& r) {
        if (std::this_thread::get_id() != loopThread) offLoop++;
        auto body = ReadBody(r, 100);
        w.Write(body ? "got " + *body : body.error().Text());
      },
      true, 1);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    sessionRig rig(h2, core);
    if (h2) {
      rig.t.Feed(TLSClient::H2Preface() + TLSClient::H2Headers(1, "POST", "/", false));
      rig.t.Feed(TLSClient::H2Data(1, "abc", false));
      rig.t.Feed(TLSClient::H2Data(1, "def", true));
    } else {
      rig.t.Feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc");
      rig.t.Feed("def");
    }
    EXPECT_TRUE(rig.Run([&] { return rig.OutHas("got abcdef"); })) << rig.t.Out();
  }
  EXPECT_EQ(offLoop.load(), 0);
}

}  // namespace
}  // namespace tarvik::httpd::detail
