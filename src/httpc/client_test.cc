/*
 * Runs real transfers through Client against servers on loopback and checks what a caller gets
 * back: the reply, the error kind or the lines of a stream. Plain HTTP tests script the server's
 * bytes and pauses with a StubServer handler, while the TLS and connection tests use httpsService,
 * which runs the project's own HTTPS server on a thread. Handlers run beside the blocked client
 * call, so whatever both sides touch is atomic or under a mutex. Time limits in the tests sit
 * between the expected end and the moment a wrong implementation would end.
 */
#include "httpc/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "http/server.h"
#include "tests/support/http_stub.h"
#include "tests/support/throwaway_cert.h"

namespace tarvik::httpc {
namespace {

using namespace std::chrono_literals;
using testing::StubConn;
using testing::StubRequest;
using testing::StubServer;

Duration since(Clock::time_point start) { return Clock::now() - start; }

Request getRequest(std::string url) {
  Request req;
  req.url = std::move(url);
  return req;
}

ClientOptions withTimeout(Duration limit) {
  ClientOptions o;
  o.timeout = limit;
  return o;
}

TEST(Client, WholeRequestLimitCoversTheBody) {
  // The header and part of the body come at once; the rest only after the limit has passed.
  StubServer server([](const StubRequest&, StubConn& c) {
    // Content-Length promises 10 bytes and only the 3 of "abc" arrive before the pause, so at 300
    // ms the transfer is still inside the body.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    c.Sleep(3s);
    c.Write("defghij");
  });
  Client client(withTimeout(300ms));
  auto start = Clock::now();
  auto resp = client.Do(Context::Background(), getRequest(server.URL() + "/slow"));
  ASSERT_FALSE(resp.has_value()) << "a partial body must not count as a reply";
  // The bound lies between the 300 ms limit and the stub's 3 s pause: passing it means the limit
  // itself ended the call, not the arrival of the remaining bytes.
  EXPECT_LT(since(start), 2s);
  // The client's own limit is reported as a libcurl failure; kCanceled is kept for a Context that
  // the caller ended.
  EXPECT_FALSE(resp.error().Is(ErrKind::kCanceled));
  EXPECT_FALSE(resp.error().Text().empty());
}

TEST(Client, ContextEndsAWaitingRequestPromptly) {
  StubServer server([](const StubRequest&, StubConn& c) { c.Sleep(10s); });
  Client client;  // no limit of its own: only the context can end the wait
  struct Case {
    const char* name;
    bool useDeadline;
    ErrKind want;
  } cases[] = {{"cancel", false, ErrKind::kCanceled}, {"deadline", true, ErrKind::kDeadlineExceeded}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cc = tc.useDeadline ? WithTimeout(Context::Background(), 150ms) : WithCancel(Context::Background());
    std::thread canceller;
    // The lambda holds `cc` by reference, so this thread has to be joined before the loop
    // iteration ends and `cc` goes away.
    if (!tc.useDeadline) canceller = std::thread([&] {
        std::this_thread::sleep_for(150ms);
        cc.cancel();
      });
    auto start = Clock::now();
    auto resp = client.Do(cc.ctx, getRequest(server.URL() + "/wait"));
    auto took = since(start);
    // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread ends the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(tc.want)) << resp.error().Text();
    // The context ends after about 150 ms. The engine's curl_multi_poll may sleep for up to 1000
    // ms at a time, so a lost wakeup would overrun this 600 ms bound.
    EXPECT_LT(took, 600ms);
  }
}

TEST(Client, StreamDeliversLinesAsTheyArrive) {
  std::atomic<bool> gotFirst{false};
  std::atomic<bool> firstBeforeRest{false};
  StubServer server([&](const StubRequest&, StubConn& c) {
    c.StartChunked(200, "OK", "text/plain");
    // Completes the line "a" and leaves "b" open; "b" can only be delivered once the next chunk
    // brings "c" and its LF.
    c.Chunk("a\r\nb");
    // Hold the rest back until the client has seen the first line, proving nothing waits for the end.
    for (int i = 0; i < 500 && !gotFirst; i++) c.Sleep(10ms);
    // The wait above gives up after 500 rounds of 10 ms, about 5 s, so a client that buffers the
    // whole body fails the check instead of hanging. The flag is read before the next chunk goes
    // out.
    firstBeforeRest = gotFirst.load();
    c.Chunk("c\nd\r\r\n");
    c.Chunk("\ntail");
    c.EndChunks();
  });
  std::vector<std::string> lines;
  int headStatus = 0;
  Client client;
  auto resp = client.Stream(
      Context::Background(), getRequest(server.URL() + "/lines"),
      [&](const Response& head) {
        headStatus = head.status;
        return true;
      },
      [&](std::string_view line) {
        lines.emplace_back(line);
        if (lines.size() == 1) gotFirst = true;
        return true;
      });
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(headStatus, 200);
  EXPECT_TRUE(firstBeforeRest.load());
  // A line split across chunks is joined; only one CR before LF goes; the last line needs no LF.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "d\r", "", "tail"}));
  EXPECT_TRUE(resp->body.empty());
}

TEST(Client, StreamEndsOnCancelAndHeadCanRefuse) {
  StubServer server([](const StubRequest& req, StubConn& c) {
    int status = req.Path() == "/refused" ? 401 : 200;
    c.StartChunked(status, status == 200 ? "OK" : "Unauthorized", "application/json");
    // The stub never ends the body by itself: it sends a line every 50 ms until Chunk or Sleep
    // returns false, so each stream below can only end from the client's side.
    while (c.Chunk("{\"up\":1}\n") && c.Sleep(50ms)) {
    }
  });
  Client client;

  auto cc = WithCancel(Context::Background());
  int seen = 0;
  auto start = Clock::now();
  auto resp = client.Stream(cc.ctx, getRequest(server.URL() + "/stream"), nullptr, [&](std::string_view) {
    // Cancels from inside the callback, on the thread that runs the transfer, and still returns
    // true. The stream therefore ends through the Context and gives its error, not the quiet stop
    // that returning false would give.
    if (++seen == 2) cc.cancel();
    return true;
  });
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrKind::kCanceled));
  EXPECT_LT(since(start), 1s);

  int lines = 0;
  auto refused = client.Stream(
      Context::Background(), getRequest(server.URL() + "/refused"),
      [](const Response& head) { return head.status < 400; },
      [&](std::string_view) {
        lines++;
        return true;
      });
  // A refusal by the head callback is a normal result: 401 fails the `< 400` test, the transfer
  // stops, and the caller still gets the status.
  ASSERT_TRUE(refused.has_value()) << refused.error().Text();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(lines, 0);
}

TEST(Client, SendsTheRequestAsGivenAndReadsTheStatusLine) {
  // `mu` and `got` are declared before the server and so destroyed after it, because its handler
  // refers to both.
  std::mutex mu;
  StubRequest got;
  StubServer server([&](const StubRequest& req, StubConn& c) {
    {
      std::lock_guard lk(mu);
      got = req;
    }
    if (req.Path() == "/bare") {
      // A status line with no phrase after the code, so the reason must come from the standard
      // table.
      c.Write("HTTP/1.1 404 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      c.Reply(418, "Kettle Boiling", "application/json", "{}", {{"X-Thing", "v"}});
    }
  });
  ClientOptions options;
  options.userAgent = "tester/1";
  Client client(options);
  Request req = getRequest(server.URL() + "/configs?x=1");
  req.method = "PATCH";
  req.headers = {{"Authorization", "Bearer s"}, {"Content-Type", "application/json"}};
  req.body = R"({"mode":"rule"})";
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->reason, "Kettle Boiling");
  EXPECT_EQ(resp->Header("x-thing"), "v");
  EXPECT_EQ(resp->body, "{}");
  {
    // The lock must be released before the next Do: the handler takes `mu` before it replies, and
    // this client has no time limit, so holding it across the call would block both sides.
    std::lock_guard lk(mu);
    EXPECT_EQ(got.method, "PATCH");
    EXPECT_EQ(got.target, "/configs?x=1");
    EXPECT_EQ(got.body, R"({"mode":"rule"})");
    EXPECT_EQ(got.Header("Authorization"), "Bearer s");
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.Header("User-Agent"), "tester/1");
    // libcurl adds Accept by itself, and Expect for some bodies; the engine removes both unless
    // the request names them.
    EXPECT_FALSE(got.HasHeader("Accept"));
    EXPECT_FALSE(got.HasHeader("Expect"));
  }

  auto bare = client.Do(Context::Background(), getRequest(server.URL() + "/bare"));
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  EXPECT_EQ(bare->reason, "Not Found");
  // `got` now holds the "/bare" request, since the handler overwrites it on each call.
  std::lock_guard lk(mu);
  EXPECT_FALSE(got.HasHeader("Content-Type")) << "a body-less GET carries no content type";
}

TEST(Client, BodyLimitCutsWithoutError) {
  StubServer server([](const StubRequest&, StubConn& c) { c.Reply(500, "Internal Server Error", "", std::string(1000, 'x')); });
  Client client;
  // The body is 1000 bytes. A limit of 512 cuts it, while a limit of exactly 1000 loses nothing
  // and so is not marked truncated. Zero is a real limit that keeps no bytes, unlike an unset
  // bodyLimit.
  struct Case {
    size_t limit;
    size_t wantSize;
    bool wantTruncated;
  } cases[] = {{512, 512, true}, {1000, 1000, false}, {4096, 1000, false}, {0, 0, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.limit);
    Request req = getRequest(server.URL());
    req.bodyLimit = tc.limit;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body.size(), tc.wantSize);
    EXPECT_EQ(resp->truncated, tc.wantTruncated);
  }
}

TEST(Client, ConnectionFailureGivesLibcurlText) {
  int port;
  {
    // The stub lives only long enough to obtain a port number; after this block nothing should be
    // listening there.
    StubServer gone([](const StubRequest&, StubConn&) {});
    port = gone.Port();
  }
  Client client(withTimeout(2s));
  auto resp = client.Do(Context::Background(), getRequest("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Text().find(std::to_string(port)), std::string::npos) << resp.error().Text();
}


// An HTTPS service on loopback with a certificate for `name` from a test CA, answering each request with
// the client's address (so a test sees which connection it came on).
class httpsService {
 public:
  explicit httpsService(const std::string& name) : ca_(testing::MakeCA("test CA")) {
    auto leaf = testing::MakeServerCert(ca_, name);
    auto id = httpd::NewTLSIdentity(leaf.certPEM, leaf.keyPEM);
    if (!id) throw std::runtime_error(id.error().Text());
    httpd::ServerOptions o;
    o.tls = *id;
    o.handler = [](httpd::ResponseWriter& w, httpd::Request& r) { w.Write(r.remoteAddr); };
    server_ = std::make_unique<httpd::Server>(std::move(o));
    // Listening happens in the constructor, so Port() is known once it returns and a client may
    // connect before Serve runs. The throws come before the thread starts, as the destructor does
    // not run for a half-built object.
    if (auto l = server_->Listen("127.0.0.1:0"); !l) throw std::runtime_error(l.error().Text());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~httpsService() {
    // Shutdown comes first because it makes Serve return; joining before it would wait forever.
    server_->Shutdown(100ms);
    thread_.join();
  }
  int Port() const { return server_->Port(); }
  const std::string& CAPEM() const { return ca_.certPEM; }

 private:
  testing::CertPair ca_;
  std::unique_ptr<httpd::Server> server_;
  std::thread thread_;
};

// The CA and resolve options point a client at a loopback fake under the real name, with certificate
// checks as in production.
TEST(Client, TrustsItsOwnCAAndResolvesNames) {
  httpsService svc("music.example.test");
  auto url = [&](const char* host) { return fmt::format("https://{}:{}/", host, svc.Port()); };
  ClientOptions trusting;
  trusting.caPEM = svc.CAPEM();
  trusting.resolve = {fmt::format("music.example.test:{}:127.0.0.1", svc.Port()),
                      fmt::format("other.example.test:{}:127.0.0.1", svc.Port())};
  ClientOptions untrusting;
  // With the same name resolutions but no caPEM, the two clients differ only in whom they trust.
  untrusting.resolve = trusting.resolve;
  struct tc {
    const char* name;
    ClientOptions opts;
    const char* host;
    std::string wantErr;  // empty: success
  } cases[] = {
      {"trusted CA, right name", trusting, "music.example.test", ""},
      {"unknown CA", untrusting, "music.example.test", "SSL certificate problem"},
      {"trusted CA, wrong name", trusting, "other.example.test", "no alternative certificate subject name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Client for each case brings a new pool, so no case can ride on a connection or TLS
    // session that an earlier one opened.
    Client client(c.opts);
    auto r = client.Do(Context::Background(), getRequest(url(c.host)));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(r->body.starts_with("127.0.0.1:")) << r->body;
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.wantErr), std::string::npos) << r.error().Text();
    }
  }
}

// Calls through one Client, and through its copies, go over one kept connection.
TEST(Client, ReusesItsConnection) {
  httpsService svc("svc.example.test");
  ClientOptions o;
  o.caPEM = svc.CAPEM();
  o.resolve = {fmt::format("svc.example.test:{}:127.0.0.1", svc.Port())};
  Client client(o);
  // Copying a Client copies its shared_ptr to the pool, so both use the same kept handles.
  Client copy = client;
  std::string url = fmt::format("https://svc.example.test:{}/", svc.Port());
  // Holds the client address and port that the server saw. A second connection would have another
  // source port and add a second entry.
  std::set<std::string> peers;
  for (Client* c : {&client, &client, &copy, &client}) {
    auto r = c->Do(Context::Background(), getRequest(url));
    ASSERT_TRUE(r) << r.error().Text();
    peers.insert(r->body);
  }
  EXPECT_EQ(peers.size(), 1u) << "every call opened its own connection";
  // A separate Client has a pool of its own.
  auto other = Client(o).Do(Context::Background(), getRequest(url));
  ASSERT_TRUE(other);
  // The first pool still holds its connection open, so the new one cannot have the same source
  // port.
  EXPECT_FALSE(peers.count(other->body));
  // Concurrent calls each get a connection and all succeed.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Six threads exceed the four idle pairs that the engine keeps, so pairs beyond those are also
  // made and dropped. Six threads with 5 calls each give the 30 successes expected below.
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; k++) ok += client.Do(Context::Background(), getRequest(url)).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

TEST(StatusText, UsesStandardPhraseWhenNoneWasSent) {
  // A phrase that was sent wins over the standard one, and a code without a standard phrase, such
  // as 799, gives the bare number with no trailing space.
  struct Case {
    int code;
    const char* reason;
    const char* want;
  } cases[] = {{404, "", "404 Not Found"},
               {504, "", "504 Gateway Timeout"},
               {404, "Nope", "404 Nope"},
               {799, "", "799"}};
  for (const auto& tc : cases) EXPECT_EQ(StatusText(tc.code, tc.reason), tc.want);
}

}  // namespace
}  // namespace tarvik::httpc
