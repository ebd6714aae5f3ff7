// The server against real clients (curl over HTTP/1.1 and HTTP/2, openssl s_client, nghttp): each test
// starts a server on 127.0.0.1:0 with a throwaway P-256 certificate and stops it again.
#include "http/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/curl_reply.h"
#include "tests/support/signal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/throwaway_cert.h"
#include "tests/support/tls_client.h"

namespace tarvik::httpd {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CurlReply;
using testing::MakeCert;
using testing::ReadFileText;
using testing::RunProcess;
using testing::Signal;
using testing::TempDir;
using testing::TLSClient;

// --- Certificates ---------------------------------------------------------------------------------

const TLSIdentity& serverIdentity() {
  static TLSIdentity id = [] {
    auto kp = MakeCert("localhost");
    auto r = NewTLSIdentity(kp.certPEM, kp.keyPEM);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }();
  return id;
}

TEST(NewTLSIdentity, NeedsAMatchingPair) {
  auto a = MakeCert("a"), b = MakeCert("b");
  struct tc {
    std::string name, cert, key, err;
  };
  const tc cases[] = {
      {"pair", a.certPEM, a.keyPEM, ""},
      {"chain after the leaf", a.certPEM + b.certPEM, a.keyPEM, ""},
      {"another key", a.certPEM, b.keyPEM, "tls: private key does not match public key"},
      {"no certificate", "junk", a.keyPEM, "tls: failed to find a certificate in the PEM input"},
      {"no key", a.certPEM, "", "tls: failed to find a private key in the PEM input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = NewTLSIdentity(c.cert, c.key);
    if (c.err.empty()) {
      EXPECT_TRUE(id && id->Valid());
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text().substr(0, c.err.size()), c.err);
    }
  }
}

// --- Server under test ----------------------------------------------------------------------------

class testServer {
 public:
  explicit testServer(Handler h, ServerOptions o = {}) {
    o.handler = std::move(h);
    o.tls = serverIdentity();
    server_ = std::make_unique<Server>(std::move(o));
    auto l = server_->Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Text());
    thread_ = std::thread([this] {
      auto r = server_->Serve();
      std::lock_guard lk(mu_);
      served_ = r.has_value() ? "ok" : r.error().Text();
      cv_.notify_all();
    });
  }
  ~testServer() { Stop(100ms); }

  void Stop(Duration grace) {
    if (!thread_.joinable()) return;
    server_->Shutdown(grace);
    thread_.join();
  }
  // What Serve returned ("ok" for Ok), once it returned within `timeout`.
  std::optional<std::string> Served(Duration timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return served_.has_value(); });
    return served_;
  }
  Server& Get() { return *server_; }
  int Port() const { return server_->Port(); }
  std::string URL(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", Port(), path); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> served_;
};


const char* const kProtos[] = {"--http1.1", "--http2"};

std::vector<std::string> curlArgs(const std::string& proto) {
  return {"curl", "-sS", "-k", "--noproxy", "*", "--max-time", "10", proto};
}

CurlReply curl(const TempDir& dir, const std::string& proto, const std::string& url,
               const std::vector<std::string>& extra = {}) {
  auto args = curlArgs(proto);
  args.insert(args.end(), extra.begin(), extra.end());
  return RunCurl(dir, std::move(args), url);
}

// --- Tests ----------------------------------------------------------------------------------------

TEST(Server, FixedRepliesOnBothProtocols) {
  Router r;
  r.Handle("GET", "/known", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("hello\n");
  });
  testServer s(r);
  TempDir dir;
  std::string big = "X-Big: " + std::string(20000, 'a');
  struct tc {
    std::string name, path;
    std::vector<std::string> args;
    int status;
    std::string body, allow, contentLength;
  };
  const tc cases[] = {
      {"GET", "/known", {}, 200, "hello\n", "", "6"},
      {"HEAD", "/known", {"-I"}, 200, "", "", "6"},
      {"405", "/known", {"-X", "POST"}, 405, "Method Not Allowed\n", "GET, HEAD", "19"},
      {"404", "/knownx", {}, 404, "404 page not found\n", "", "19"},
      {"431", "/known", {"-H", big}, 431, "431 Request Header Fields Too Large", "", "35"},
  };
  for (const char* proto : kProtos) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(proto) + " " + c.name);
      auto rep = curl(dir, proto, s.URL(c.path), c.args);
      ASSERT_EQ(rep.err, "");
      EXPECT_EQ(rep.status, c.status);
      if (c.name != "HEAD") {
        EXPECT_EQ(rep.body, c.body);
      }
      EXPECT_EQ(rep.Header("Allow"), c.allow);
      EXPECT_EQ(rep.Header("Content-Length"), c.contentLength);
      if (c.status >= 400) {
        EXPECT_EQ(rep.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(rep.Header("X-Content-Type-Options"), "nosniff");
      }
      if (c.status == 431 && std::string(proto) == "--http1.1") {
        EXPECT_EQ(rep.Header("Connection"), "close");
      }
    }
  }
}

// The exact bytes on the wire for HTTP/1.1: a HEAD reply carries no body, and the connection closes
// after a request that asked for it (s_client ends only when the server closes).
TEST(Server, HeadSendsNoBodyBytesOverHTTP1) {
  Router r;
  r.Handle("GET", "/known", [](ResponseWriter& w, Request&) { w.Write("hello\n"); });
  testServer s(r);
  TempDir dir;
  dir.Write("req",
            "HEAD /known HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /known HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto res = RunProcess({"openssl", "s_client", "-quiet", "-alpn", "http/1.1", "-connect",
                         fmt::format("127.0.0.1:{}", s.Port())},
                        20s, dir / "req");
  // The HEAD reply is followed directly by the GET reply: no body bytes in between.
  auto head = res.output.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(head, std::string::npos) << res.output;
  auto blank = res.output.find("\r\n\r\n", head);
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(res.output.substr(blank + 4, 17), "HTTP/1.1 200 OK\r\n") << res.output;
  EXPECT_NE(res.output.find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_TRUE(res.output.ends_with("\r\n\r\nhello\n")) << res.output;
}

TEST(Server, HeadEndsTheStreamWithTheHeadersOverHTTP2) {
  Router r;
  r.Handle("GET", "/known", [](ResponseWriter& w, Request&) { w.Write("hello\n"); });
  testServer s(r);
  auto res = RunProcess({"nghttp", "-v", "-H", ":method: HEAD", s.URL("/known")});
  EXPECT_EQ(res.exitCode, 0) << res.output;
  EXPECT_NE(res.output.find("content-length: 6"), std::string::npos) << res.output;
  EXPECT_EQ(res.output.find("recv DATA frame"), std::string::npos) << res.output;
}

TEST(Server, TLSVersions) {
  testServer s([](ResponseWriter& w, Request&) { w.Write("x"); });
  struct tc {
    std::string flag;
    bool ok;
  };
  const tc cases[] = {{"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // SECLEVEL=0 lets the client offer TLS 1.1 at all; the refusal must come from the server.
    auto res = RunProcess({"openssl", "s_client", c.flag, "-cipher", "DEFAULT@SECLEVEL=0", "-connect",
                           fmt::format("127.0.0.1:{}", s.Port())});
    if (c.ok) {
      EXPECT_EQ(res.exitCode, 0) << res.output;
      EXPECT_NE(res.output.find("Verify return code"), std::string::npos) << res.output;
    } else {
      EXPECT_NE(res.exitCode, 0) << res.output;
      EXPECT_NE(res.output.find("protocol version"), std::string::npos) << res.output;
    }
  }
}

TEST(Server, HandlerSeesTheClientCertificateDER) {
  testServer s([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Proto", std::to_string(r.protoMajor));
    w.Header().Set("X-Remote", r.remoteAddr);
    w.Write(r.peerCertDER);
  });
  TempDir dir;
  auto kp = MakeCert("phone");
  dir.Write("c.pem", kp.certPEM);
  dir.Write("k.pem", kp.keyPEM);
  auto der = RunProcess({"openssl", "x509", "-in", dir / "c.pem", "-outform", "der", "-out", dir / "c.der"});
  ASSERT_EQ(der.exitCode, 0) << der.output;
  std::string want = ReadFileText(dir / "c.der");
  ASSERT_FALSE(want.empty());
  for (const char* proto : kProtos) {
    SCOPED_TRACE(proto);
    auto with = curl(dir, proto, s.URL("/"), {"--cert", dir / "c.pem", "--key", dir / "k.pem"});
    ASSERT_EQ(with.err, "");
    EXPECT_EQ(with.body, want);
    EXPECT_EQ(with.Header("X-Proto"), std::string(proto) == "--http2" ? "2" : "1");
    EXPECT_EQ(with.Header("X-Remote").rfind("127.0.0.1:", 0), 0u);
    auto without = curl(dir, proto, s.URL("/"));
    ASSERT_EQ(without.err, "");
    EXPECT_EQ(without.status, 200);
    EXPECT_EQ(without.body, "");
  }
}

TEST(Server, FlushedEventsArriveOneByOne) {
  Signal seen;
  testServer s([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    for (int i = 1; i <= 3; i++) {
      if (!w.Write(fmt::format("data: {}\n\n", i)) || !w.Flush()) return;
      // The next event only after the client has shown this one: without a working flush this waits
      // until the test gives up.
      if (!seen.WaitFor(i, 10s, [&] { return r.ctx.Done(); })) return;
    }
  });
  for (const char* proto : kProtos) {
    SCOPED_TRACE(proto);
    seen.Set(0);
    auto args = curlArgs(proto);
    args.insert(args.end(), {"-N", s.URL("/events")});
    auto c = ChildProcess::Start(args);
    ASSERT_TRUE(c);
    for (int i = 1; i <= 3; i++) {
      ASSERT_TRUE(c->ReadUntil(fmt::format("data: {}\n\n", i), 5s))
          << "event " << i << " got: " << c->Output();
      seen.Set(i);
    }
    EXPECT_EQ(c->Wait(), 0) << c->Output();
  }
}

TEST(Server, FlushWaitsForASlowClient) {
  // A handler that flushes as fast as it can must be held once the client stops keeping up; otherwise
  // every flush would pile up in the agent's memory.
  constexpr int kMaxFlushes = 4000;  // 256 MiB of 64 KiB chunks: far beyond any socket buffering
  std::atomic<int> flushes{0};
  testServer s([&](ResponseWriter& w, Request&) {
    std::string chunk(64 << 10, 'x');
    while (flushes < kMaxFlushes && w.Write(chunk) && w.Flush()) flushes++;
  });
  for (const char* proto : kProtos) {
    SCOPED_TRACE(proto);
    flushes = 0;
    auto args = curlArgs(proto);
    args.insert(args.end(), {"-N", "--limit-rate", "16K", "-o", "/dev/null", s.URL("/flood")});
    auto c = ChildProcess::Start(args);
    ASSERT_TRUE(c);
    std::this_thread::sleep_for(1s);
    // What the socket buffers of both ends take in (some MiB on loopback), then one flush in flight.
    EXPECT_LT(flushes.load(), 1000);
    c->Kill();
    c->Wait();
  }
}

TEST(Server, ContextEndsWhenTheClientIsKilled) {
  Signal started, cancelled;
  testServer s([&](ResponseWriter& w, Request& r) {
    w.Write(": hello\n\n");
    w.Flush();
    started.Set(started.Get() + 1);
    r.ctx.Wait();
    cancelled.Set(cancelled.Get() + 1);
  });
  int n = 0;
  for (const char* proto : kProtos) {
    SCOPED_TRACE(proto);
    n++;
    auto args = curlArgs(proto);
    args.insert(args.end(), {"-N", s.URL("/wait")});
    auto c = ChildProcess::Start(args);
    ASSERT_TRUE(c);
    ASSERT_TRUE(started.WaitFor(n, 5s));
    c->Kill();
    c->Wait();
    EXPECT_TRUE(cancelled.WaitFor(n, 3s)) << "the handler's Context did not end";
  }
}

TEST(Server, BodyReadWithLimit) {
  testServer s([](ResponseWriter& w, Request& r) {
    size_t limit = r.path == "/big" ? (2u << 20) : 16;
    auto body = ReadBody(r, limit);
    if (!body) {
      WriteError(w, 400, body.error().Text());
      return;
    }
    w.Write(fmt::format("{} {}", body->size(), body->substr(0, 16)));
  });
  TempDir dir;
  std::string mib(1 << 20, 'b');
  dir.Write("mib", mib);
  struct tc {
    std::string name, path;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  const tc cases[] = {
      {"at limit", "/", {"--data-binary", "0123456789abcdef"}, 200, "16 0123456789abcdef"},
      {"over limit", "/", {"--data-binary", "0123456789abcdefg"}, 400, "httpd: request body too large\n"},
      {"empty", "/", {"-X", "POST"}, 200, "0 "},
      {"chunked",
       "/",
       {"-H", "Transfer-Encoding: chunked", "--data-binary", "0123456789"},
       200,
       "10 0123456789"},
      {"1 MiB", "/big", {"--data-binary", "@" + dir / "mib"}, 200, "1048576 bbbbbbbbbbbbbbbb"},
  };
  for (const char* proto : kProtos) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(proto) + " " + c.name);
      auto rep = curl(dir, proto, s.URL(c.path), c.args);
      ASSERT_EQ(rep.err, "");
      EXPECT_EQ(rep.status, c.status);
      EXPECT_EQ(rep.body, c.body);
    }
  }
}

TEST(Server, BusyHandlersGet503) {
  Signal started, release;
  ServerOptions o;
  o.maxHandlers = 1;
  testServer s(
      [&](ResponseWriter& w, Request&) {
        started.Set(1);
        release.WaitFor(1, 10s);
        w.Write("done");
      },
      o);
  TempDir dir;
  auto args = curlArgs("--http1.1");
  args.push_back(s.URL("/slow"));
  auto slow = ChildProcess::Start(args);
  ASSERT_TRUE(started.WaitFor(1, 5s));
  for (const char* proto : kProtos) {
    SCOPED_TRACE(proto);
    auto rep = curl(dir, proto, s.URL("/other"));
    EXPECT_EQ(rep.status, 503);
  }
  release.Set(1);
  EXPECT_TRUE(slow->ReadUntil("done", 5s)) << slow->Output();
  EXPECT_EQ(slow->Wait(), 0);
}

// Connects a plain TCP socket to the server; -1 on failure.
int dialPlain(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closes `fd` within `d` (read sees EOF or a reset).
bool closedByServer(int fd, Duration d) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())) <=
      0) {
    return false;
  }
  char b;
  return ::read(fd, &b, 1) <= 0;
}

TEST(Server, MaxConnsHoldsUntilAConnectionCloses) {
  ServerOptions o;
  o.maxConns = 2;
  testServer s([](ResponseWriter& w, Request&) { w.Write("served"); }, o);
  int a = dialPlain(s.Port()), b = dialPlain(s.Port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto args = curlArgs("--http2");
  args.push_back(s.URL("/"));
  auto c = ChildProcess::Start(args);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ReadUntil("served", 1s)) << "a third connection was served with two slots taken";
  EXPECT_TRUE(c->Running());
  ::close(a);
  EXPECT_TRUE(c->ReadUntil("served", 5s)) << c->Output();
  EXPECT_EQ(c->Wait(), 0);
  ::close(b);
}

TEST(Server, IdleKeepAliveConnectionIsClosed) {
  ServerOptions o;
  o.idleTimeout = 300ms;
  testServer s([](ResponseWriter& w, Request&) { w.Write("x"); }, o);
  TempDir dir;
  dir.Write("req", "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto start = Clock::now();
  // s_client ends only when the server closes the connection.
  auto res = RunProcess({"openssl", "s_client", "-quiet", "-alpn", "http/1.1", "-connect",
                         fmt::format("127.0.0.1:{}", s.Port())},
                        20s, dir / "req");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_NE(res.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("\r\n\r\nx"), std::string::npos) << res.output;
}

// Each request moves the idle deadline later: requests spaced closer than the timeout keep the connection,
// however long it lives, and the timeout counts from the last of them.
TEST(Server, IdleDeadlineMovesWithEachRequest) {
  ServerOptions o;
  o.idleTimeout = 400ms;
  std::atomic<int> served{0};
  testServer s([&served](ResponseWriter& w, Request&) { w.Write(fmt::format("reply{};", served++)); }, o);
  auto c = TLSClient::Dial(s.Port(), "http/1.1");
  ASSERT_TRUE(c);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c->ReadUntil(fmt::format("reply{};", i), 2s)) << "request " << i << ": " << c->Received();
    std::this_thread::sleep_for(250ms);
  }
  auto last = Clock::now();
  EXPECT_TRUE(c->WaitClosed(3s));
  auto idle = Clock::now() - last;
  EXPECT_GE(idle, 100ms);  // 400 ms from the last request, of which 250 ms were slept above
  EXPECT_LT(idle, 1500ms);
}

TEST(Server, IdleHTTP2ConnectionIsClosed) {
  ServerOptions o;
  o.idleTimeout = 300ms;
  testServer s([](ResponseWriter& w, Request&) { w.Write("x"); }, o);
  TempDir dir;
  // The client preface, empty SETTINGS, then one GET / on stream 1 (HPACK static entries :method GET,
  // :scheme https, :path /, and :authority "x" as a literal), and no more: the connection is idle once the
  // reply went out.
  using namespace std::string_literals;
  dir.Write("req", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + "\0\0\0\x04\0\0\0\0\0"s +
                       "\0\0\x06\x01\x05\0\0\0\x01\x82\x87\x84\x41\x01x"s);
  auto start = Clock::now();
  auto res = RunProcess({"openssl", "s_client", "-quiet", "-alpn", "h2", "-connect",
                         fmt::format("127.0.0.1:{}", s.Port())},
                        20s, dir / "req");
  EXPECT_LT(Clock::now() - start, 5s) << "the idle connection stayed open";
  // A DATA frame (type 0) carrying the body "x" on stream 1 came back before the close.
  EXPECT_NE(res.output.find("\0\0\x01\0\x01\0\0\0\x01x"s), std::string::npos);
}

TEST(Server, HeaderTimeoutBoundsTheHandshake) {
  ServerOptions o;
  o.headerTimeout = 300ms;
  testServer s([](ResponseWriter& w, Request&) { w.Write("x"); }, o);
  int fd = dialPlain(s.Port());
  ASSERT_GE(fd, 0);
  auto start = Clock::now();
  EXPECT_TRUE(closedByServer(fd, 3s));
  EXPECT_LT(Clock::now() - start, 2s);
  ::close(fd);
}

TEST(Server, ShutdownClosesIdleConnectionsAtOnce) {
  testServer s([](ResponseWriter& w, Request&) { w.Write("x"); });
  int fd = dialPlain(s.Port());
  ASSERT_GE(fd, 0);
  auto start = Clock::now();
  s.Stop(5s);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(closedByServer(fd, 1s));
  ::close(fd);
}

TEST(Server, ShutdownWaitsForTheGraceThenCancelsStreams) {
  for (const char* proto : kProtos) {
    SCOPED_TRACE(proto);
    Signal started, ended;
    testServer s([&](ResponseWriter& w, Request& r) {
      started.Set(1);
      while (w.Write("data: tick\n\n") && w.Flush() && r.ctx.Sleep(100ms)) {
      }
      ended.Set(1);
    });
    auto args = curlArgs(proto);
    args.insert(args.end(), {"-N", s.URL("/stream")});
    auto c = ChildProcess::Start(args);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ReadUntil("data: tick", 5s));
    auto start = Clock::now();
    std::thread stopper([&] { s.Stop(1s); });
    auto served = s.Served(2s);
    auto servedAfter = Clock::now() - start;
    stopper.join();
    auto stoppedAfter = Clock::now() - start;
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, "ok");
    EXPECT_LT(servedAfter, 500ms) << "Serve waited for the grace period";
    EXPECT_GE(stoppedAfter, 900ms) << "the stream was not given its grace period";
    EXPECT_LT(stoppedAfter, 2500ms);
    EXPECT_TRUE(ended.WaitFor(1, 2s)) << "the stream's Context did not end";
    c->Wait();
  }
}

// --- Open responses (fed from the loop after the handler returned) --------------------------------

// Handlers that detach their responses, and a publisher that posts one piece a period to the loop of every
// open response, the way the metrics hub feeds event streams.
class feeder {
 public:
  // Every `period`, `piece(n)` goes to every open response (n counts the rounds from 1).
  feeder(Duration period, std::function<std::string(int)> piece)
      : piece_(std::move(piece)), thread_([this, period] {
          for (int n = 1; !stop_.ctx.Done(); n++) {
            std::vector<std::shared_ptr<OpenResponse>> all;
            {
              std::lock_guard lk(mu_);
              all = open_;
            }
            for (auto& o : all) {
              o->Loop()->Post([o, this, n] {
                auto r = o->Send(piece_(n));
                std::lock_guard lk(mu_);
                (r == OpenResponse::Sent::kDropped ? dropped_ : sent_)++;
              });
            }
            stop_.ctx.Sleep(period);
          }
        }) {}
  ~feeder() {
    stop_.cancel();
    thread_.join();
  }

  // The handler: detaches (null: answers 503) and joins the feed until the response ends.
  Handler Handle() {
    return [this](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/event-stream");
      auto o = w.Detach();
      if (!o) {
        WriteError(w, 503, "no open response");
        return;
      }
      {
        std::lock_guard lk(mu_);
        open_.push_back(o);
      }
      o->OnEnd([this, raw = o.get()] {
        std::lock_guard lk(mu_);
        std::erase_if(open_, [&](auto& p) { return p.get() == raw; });
        ended_.Set(ended_.Get() + 1);
      });
    };
  }
  size_t Open() {
    std::lock_guard lk(mu_);
    return open_.size();
  }
  int Dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  Signal& Ended() { return ended_; }

 private:
  std::function<std::string(int)> piece_;
  std::mutex mu_;
  std::vector<std::shared_ptr<OpenResponse>> open_;
  int sent_ = 0, dropped_ = 0;
  Signal ended_;
  CancelableContext stop_ = WithCancel(Context::Background());
  std::thread thread_;
};

ServerOptions onLoop() {
  ServerOptions o;
  o.runsInline = [](const Request&) { return true; };
  return o;
}

TEST(Server, OpenResponsesAreFedInOrderAndEndWithTheClient) {
  feeder f(20ms, [](int n) { return fmt::format("data: {}\n\n", n); });
  testServer s(f.Handle(), onLoop());
  int n = 0;
  for (const char* proto : kProtos) {
    SCOPED_TRACE(proto);
    auto args = curlArgs(proto);
    args.insert(args.end(), {"-N", "-i", s.URL("/events")});
    auto c = ChildProcess::Start(args);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ReadUntil("data: ", 5s)) << c->Output();
    std::string out = c->Output();
    EXPECT_TRUE(out.starts_with("HTTP/")) << out;
    EXPECT_NE(out.find(" 200"), std::string::npos) << out;
    EXPECT_NE(out.find("text/event-stream"), std::string::npos) << out;
    // Ten pieces in a row, in the order they were sent.
    int first = std::stoi(out.substr(out.find("data: ") + 6)) + 1;
    for (int i = first; i < first + 10; i++) {
      ASSERT_TRUE(c->ReadUntil(fmt::format("data: {}\n\n", i), 5s)) << c->Output();
    }
    c->Kill();
    c->Wait();
    EXPECT_TRUE(f.Ended().WaitFor(++n, 5s)) << "the response did not end with its client";
  }
  EXPECT_EQ(f.Open(), 0u);
}

// A client that reads nothing loses pieces (the feed never waits for it) and, after the write timeout,
// its response; another client on the same loop meanwhile gets every piece.
TEST(Server, SlowOpenResponseDropsPiecesThenEndsAndHoldsNobodyUp) {
  ServerOptions o = onLoop();
  o.writeTimeout = 500ms;
  o.ioThreads = 1;
  feeder f(10ms, [](int n) { return fmt::format("data: {} {}\n\n", n, std::string(32 << 10, 'x')); });
  testServer s(f.Handle(), o);
  std::vector<std::unique_ptr<TLSClient>> stalled;
  for (std::string_view alpn : {"http/1.1", "h2"}) {
    auto c = TLSClient::Dial(s.Port(), alpn);
    ASSERT_TRUE(c);
    if (alpn == "h2") {
      ASSERT_TRUE(c->Send(TLSClient::H2Preface() + TLSClient::H2Headers(1, "GET", "/", true)));
    } else {
      ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    stalled.push_back(std::move(c));  // and never read
  }
  auto args = curlArgs("--http2");
  args.insert(args.end(), {"-N", "-o", "/dev/null", "-w", "size=%{size_download}\n", s.URL("/events")});
  args[6] = "4";  // --max-time: curl ends the reader's stream itself
  auto reader = ChildProcess::Start(args);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(f.Ended().WaitFor(2, 10s)) << "the stalled responses did not end";
  EXPECT_GT(f.Dropped(), 0);
  EXPECT_TRUE(stalled[0]->WaitClosed(5s));  // HTTP/1.1 cannot go on after a cut response
  ASSERT_TRUE(reader->ReadToEnd(10s));
  reader->Wait();
  size_t at = reader->Output().find("size=");
  ASSERT_NE(at, std::string::npos) << reader->Output();
  // About 400 pieces of 32 KiB were sent in the 4 s; a reader held up by the others would have far fewer.
  EXPECT_GT(std::stoll(reader->Output().substr(at + 5)), int64_t(100) * (32 << 10)) << reader->Output();
}

TEST(Server, DetachNeedsTheLoopAndAHandlerSlot) {
  // On a handler thread there is nothing to detach: the handler answers as usual.
  {
    feeder f(1h, [](int) { return std::string(); });
    testServer s(f.Handle());
    TempDir dir;
    auto r = curl(dir, "--http1.1", s.URL("/events"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "no open response\n");
  }
  // An open response counts against the connection's handlers: with one allowed, a second stream on the
  // same HTTP/2 connection is refused, and the first one's end frees the slot.
  ServerOptions o = onLoop();
  o.maxHandlersPerConn = 1;
  feeder f(1h, [](int) { return std::string(); });
  testServer s(f.Handle(), o);
  auto c = TLSClient::Dial(s.Port(), "h2");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(TLSClient::H2Preface() + TLSClient::H2Headers(1, "GET", "/a", true) +
                      TLSClient::H2Headers(3, "GET", "/b", true)));
  ASSERT_TRUE(c->ReadUntil("no open response", 5s)) << c->Received();
  EXPECT_EQ(f.Open(), 1u);
}

// A loop runs delayed functions in the order they fall due, whichever thread scheduled them: here an
// earlier one from another thread, and one from inside a delayed function.
TEST(Server, DelayedFunctionsRunWhenDue) {
  testServer s(
      [](ResponseWriter& w, Request&) {
        auto open = w.Detach();
        if (!open) return;
        auto loop = open->Loop();
        loop->PostAfter(400ms, [open] {
          open->Send("d");
          open->End();
        });
        std::thread([open, loop] {
          loop->PostAfter(100ms, [open, loop] {
            open->Send("a");
            loop->PostAfter(100ms, [open] { open->Send("b"); });
          });
        }).join();
        loop->PostAfter(300ms, [open] { open->Send("c"); });
      },
      onLoop());
  TempDir dir;
  for (const char* proto : kProtos) {
    SCOPED_TRACE(proto);
    auto r = curl(dir, proto, s.URL("/later"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "abcd");
  }
}

TEST(Server, ShutdownEndsOpenResponsesCleanlyAfterTheGrace) {
  for (const char* proto : kProtos) {
    SCOPED_TRACE(proto);
    feeder f(50ms, [](int) { return std::string("data: tick\n\n"); });
    testServer s(f.Handle(), onLoop());
    auto args = curlArgs(proto);
    args.insert(args.end(), {"-N", s.URL("/stream")});
    auto c = ChildProcess::Start(args);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ReadUntil("data: tick", 5s));
    auto start = Clock::now();
    s.Stop(500ms);
    EXPECT_GE(Clock::now() - start, 400ms) << "the stream was not given its grace period";
    EXPECT_TRUE(f.Ended().WaitFor(1, 2s));
    // The response was ended, not cut: curl sees a complete reply.
    EXPECT_EQ(c->Wait(), 0) << c->Output();
  }
}

// --- Clients that hold back or never finish ------------------------------------------------------

// A chunk-size line that never ends once got no answer, and the connection, its slot and its handler were
// held for good. It is refused before any handler runs, and the slot comes back.
TEST(Server, EndlessChunkLineIsRefused) {
  std::atomic<int> ran{0};
  ServerOptions o;
  o.maxConns = 1;
  testServer s(
      [&](ResponseWriter& w, Request& r) {
        ran++;
        (void)ReadBody(r, 1 << 20);
        w.Write("served");
      },
      o);
  auto c = TLSClient::Dial(s.Port(), "http/1.1");
  ASSERT_TRUE(c);
  c->Send("POST /api/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
          std::string(100'000, 'e'));
  EXPECT_TRUE(c->WaitClosed(5s)) << "the connection was kept";
  EXPECT_EQ(c->Received().substr(0, 24), "HTTP/1.1 400 Bad Request") << c->Received();
  EXPECT_EQ(ran.load(), 0);
  TempDir dir;
  EXPECT_EQ(curl(dir, "--http2", s.URL("/")).body, "served") << "the only slot did not come back";
}

// The header limit covers the whole header, however many lines it is spread over.
TEST(Server, HeaderLimitCountsEveryLine) {
  testServer s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  struct tc {
    const char* name;
    int lines;  // of 100 bytes each
    const char* want;
  };
  const tc cases[] = {
      {"15 KB", 150, "HTTP/1.1 200 OK"},
      {"17 KB", 170, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"32 KB", 320, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < c.lines; i++) req += fmt::format("X-Fill-{:04}: {}\r\n", i, std::string(84, 'v'));
    req += "\r\n";
    auto cl = TLSClient::Dial(s.Port(), "http/1.1");
    ASSERT_TRUE(cl);
    cl->Send(req);
    cl->WaitClosed(5s);
    EXPECT_EQ(cl->Received().substr(0, std::string_view(c.want).size()), c.want) << cl->Received().substr(0, 80);
  }
}

// A request body that never arrives holds no handler thread, and its request ends with 408 at the body
// deadline, on both protocols.
TEST(Server, LateBodiesHoldNoHandlerAndTimeOut) {
  ServerOptions o;
  o.bodyTimeout = 400ms;
  o.maxHandlers = 1;
  std::atomic<int> ran{0};
  testServer s(
      [&](ResponseWriter& w, Request& r) {
        ran++;
        auto body = ReadBody(r, 1024);
        w.Write(body ? "read " + *body : body.error().Text());
      },
      o);
  auto h1 = TLSClient::Dial(s.Port(), "http/1.1");
  auto h2 = TLSClient::Dial(s.Port(), "h2");
  ASSERT_TRUE(h1 && h2);
  ASSERT_TRUE(h1->Send("POST /enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(h2->Send(TLSClient::H2Preface() +
                       TLSClient::H2Headers(1, "POST", "/enroll", false, {{"content-length", "10"}}) +
                       TLSClient::H2Data(1, "abc", false)));
  // The only handler thread is free for someone else meanwhile.
  TempDir dir;
  auto other = curl(dir, "--http2", s.URL("/other"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "read ");
  EXPECT_TRUE(h1->ReadUntil("408 Request Timeout", 5s)) << h1->Received();
  EXPECT_EQ(h1->Received().substr(0, 12), "HTTP/1.1 408");
  EXPECT_TRUE(h1->WaitClosed(5s));
  EXPECT_TRUE(h2->ReadUntil("408 Request Timeout", 5s));
  EXPECT_EQ(ran.load(), 1);
  // A body that does arrive in time is read whole.
  auto h1b = TLSClient::Dial(s.Port(), "http/1.1");
  ASSERT_TRUE(h1b);
  ASSERT_TRUE(h1b->Send("POST /enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(h1b->Send("defghij"));
  EXPECT_TRUE(h1b->ReadUntil("read abcdefghij", 5s)) << h1b->Received();
}

// An HTTP/2 header block left unfinished (HEADERS without END_HEADERS, no CONTINUATION) after a first
// request ends the connection at the header time: nothing else may come until it is complete.
TEST(Server, UnfinishedHTTP2HeaderBlockEndsTheConnection) {
  ServerOptions o;
  o.headerTimeout = 300ms;
  testServer s([](ResponseWriter& w, Request&) { w.Write("first"); }, o);
  auto c = TLSClient::Dial(s.Port(), "h2");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(TLSClient::H2Preface() + TLSClient::H2Headers(1, "GET", "/", true)));
  ASSERT_TRUE(c->ReadUntil("first", 5s));
  std::string block = TLSClient::H2Headers(3, "GET", "/", true);
  block[4] = 0x1;  // END_STREAM without END_HEADERS
  ASSERT_TRUE(c->Send(block));
  auto start = Clock::now();
  EXPECT_TRUE(c->WaitClosed(5s)) << "the connection stayed open";
  EXPECT_LT(Clock::now() - start, 3s);
}

// A response the client never lets through (an HTTP/2 window of 0) is reset after the write time, so the
// stream cannot keep the connection open for good.
TEST(Server, ResponseTheClientNeverTakesIsReset) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  testServer s([](ResponseWriter& w, Request&) { w.Write("held back"); }, o);
  auto c = TLSClient::Dial(s.Port(), "h2");
  ASSERT_TRUE(c);
  // SETTINGS with SETTINGS_INITIAL_WINDOW_SIZE (4) = 0.
  std::string settings = TLSClient::H2Frame(4, 0, 0, std::string("\0\x04\0\0\0\0", 6));
  ASSERT_TRUE(c->Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + settings +
                      TLSClient::H2Headers(1, "GET", "/", true)));
  // RST_STREAM on stream 1 with CANCEL.
  std::string rst = TLSClient::H2Frame(3, 0, 1, std::string("\0\0\0\x08", 4));
  EXPECT_TRUE(c->ReadUntil(rst, 5s)) << "the stream was never reset";
  EXPECT_EQ(c->Received().find("held back"), std::string::npos);
}

// A client that stops reading holds its handler in Flush only for the write timeout; then the response
// ends and the handler is free.
TEST(Server, StalledClientReleasesTheHandler) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  Signal ended;
  std::atomic<int> ends{0};
  testServer s(
      [&](ResponseWriter& w, Request&) {
        std::string chunk(256 * 1024, 'x');
        while (w.Write(chunk) && w.Flush()) {
        }
        ended.Set(++ends);
      },
      o);
  std::vector<std::unique_ptr<TLSClient>> clients;
  for (std::string_view alpn : {"http/1.1", "h2"}) {
    auto c = TLSClient::Dial(s.Port(), alpn);
    ASSERT_TRUE(c);
    if (alpn == "h2") {
      ASSERT_TRUE(c->Send(TLSClient::H2Preface() + TLSClient::H2Headers(1, "GET", "/", true)));
    } else {
      ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    clients.push_back(std::move(c));  // and never read
  }
  EXPECT_TRUE(ended.WaitFor(2, 10s)) << ends.load() << " of 2 handlers ended";
  // HTTP/1.1 cannot go on after a cut response: the connection ends too. (HTTP/2 resets the stream; the
  // connection then idles.)
  EXPECT_TRUE(clients[0]->WaitClosed(10s));
}

// A connection whose client takes none of a large reply for the write time is closed, even when no
// handler is left waiting for it (the reply was made on the loop and sits in the connection's queue).
TEST(Server, ConnectionThatTakesNothingIsClosed) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  o.runsInline = [](const Request&) { return true; };
  testServer s([](ResponseWriter& w, Request&) { w.Write(std::string(32 << 20, 'z')); }, o);
  auto c = TLSClient::Dial(s.Port(), "http/1.1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);  // reads nothing meanwhile
  EXPECT_TRUE(c->WaitClosed(20s));
  EXPECT_LT(c->Received().size(), size_t{32 << 20}) << "the whole reply went through";
}

// Shutdown is bounded even when a handler ignores its Context; the pool joins it later.
TEST(Server, ShutdownIsBoundedWhenAHandlerIgnoresItsContext) {
  Signal started;
  testServer s([&](ResponseWriter& w, Request&) {
    started.Set(1);
    std::this_thread::sleep_for(2500ms);
    w.Write("late");
  });
  auto args = curlArgs("--http2");
  args.push_back(s.URL("/stuck"));
  auto c = ChildProcess::Start(args);
  ASSERT_TRUE(started.WaitFor(1, 5s));
  auto start = Clock::now();
  s.Stop(100ms);
  EXPECT_LT(Clock::now() - start, 2300ms);
  c->Wait();
}

}  // namespace
}  // namespace tarvik::httpd
