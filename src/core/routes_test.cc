// The route table behind the real HTTPS server on 127.0.0.1, driven by curl over HTTP/1.1 and HTTP/2: the
// token check and the control guard, the metrics routes over a hub with a held-back sampler, the
// enrollment route, and the proxy routes against a fake Mihomo controller.
#include "core/routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/escape.h"
#include "core/prometheus.h"
#include "desktop/icon_cache.h"
#include "tests/support/child_process.h"
#include "tests/support/curl_reply.h"
#include "tests/support/fake_mihomo.h"
#include "tests/support/fake_sampler.h"
#include "tests/support/log_capture.h"
#include "tests/support/png_decode.h"
#include "tests/support/temp_dir.h"
#include "tests/support/throwaway_cert.h"

namespace tarvik::core {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CurlReply;
using testing::FakeMihomo;
using testing::FakeSampler;
using testing::TempDir;

// Each test starts the whole stack in one process: a hub fed by a fake sampler on its own thread,
// the real route table over it, and an HTTPS server on another thread, with curl child processes
// as the clients. start() has to come first, as it fills the route records and launches both
// threads; publishOnce() then makes a first frame available. Besides the replies, tests read what
// the server side leaves behind: the recorded rejection delays, the captured log, the scrape count
// and the requests seen by the fake Mihomo. TearDown unwinds the threads in reverse order of their
// start.
constexpr Duration kSlow = 80ms;

const httpd::TLSIdentity& serverIdentity() {
  static httpd::TLSIdentity id = [] {
    auto kp = testing::MakeCert("localhost");
    auto r = httpd::NewTLSIdentity(kp.certPEM, kp.keyPEM);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }();
  return id;
}

// Interfaces as a host with a bridge listed before its Ethernet card might report them: ten qualifying
// addresses, plus loopback, a WireGuard-style point-to-point link and a card without carrier.
std::vector<NetIface> cannedIfaces() {
  // ParseIP's result is dereferenced unchecked, so the table must hold valid literals. The second
  // flag is set only for lo, the third only for wg0, and the fourth is cleared only for eth1. br0
  // and eth0 give five qualifying addresses each; the link-local fe80::1 is not among them.
  auto net = [](const char* ip, int len) { return IPNet{*ParseIP(ip), len}; };
  return {
      {"lo", true, true, false, true, {net("127.0.0.1", 8)}},
      {"br0", true, false, false, true,
       {net("10.0.1.1", 24), net("10.0.1.2", 24), net("10.0.1.3", 24), net("10.0.1.4", 24), net("10.0.1.5", 24)}},
      {"eth0", true, false, false, true,
       {net("192.168.1.10", 24), net("fe80::1", 64), net("2001:db8::10", 64), net("192.168.1.11", 24),
        net("192.168.1.12", 24), net("192.168.1.13", 24)}},
      {"wg0", true, false, true, true, {net("10.9.0.1", 24)}},
      {"eth1", true, false, false, false, {net("172.16.0.1", 16)}},
  };
}

// Filled with designated initializers, so a test names just the settings it changes, as in
// start({.withMihomo = false}).
struct setup {
  Duration fast = 20ms;
  bool withMihomo = true;
  bool realDelays = false;  // rejections really wait; otherwise their delays are only recorded
  int maxHandlers = 0;      // 0: the server's default
  std::shared_ptr<desktop::IconCache> icons = nullptr;
};

// Passes everything to the server's writer except the delay of a rejection, which it records.
class delayRecorder : public httpd::ResponseWriter {
 public:
  delayRecorder(httpd::ResponseWriter& w, std::function<void(Duration)> record)
      : w_(w), record_(std::move(record)) {}
  httpd::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  bool Write(std::string_view data) override { return w_.Write(data); }
  bool Flush() override { return w_.Flush(); }
  // The delay ends here and never reaches the server's writer, so the rejection goes out at once
  // and a test with many failures does not sit through them.
  void DelayReply(Duration d) override { record_(d); }
  // The open response comes straight from the server's writer and keeps no link to this wrapper.
  // That matters for streams, which go on after the handler has returned and the stack-allocated
  // recorder is gone.
  std::shared_ptr<httpd::OpenResponse> Detach() override { return w_.Detach(); }

 private:
  httpd::ResponseWriter& w_;
  std::function<void(Duration)> record_;
};

class Routes : public ::testing::Test {
 protected:
  // The order matters. Held scrapes are released first, since a handler blocked in takeScrape()
  // could not finish. The server is stopped and destroyed next, while the hub its handlers use
  // still exists, and the hub's loop ends last. The joinable() checks cover a start() that failed
  // halfway, for example with the hub running but no server thread.
  void TearDown() override {
    holdScrapes(false);
    if (serving_.joinable()) {
      http_->Shutdown(100ms);
      serving_.join();
    }
    http_.reset();
    if (loop_.joinable()) {
      // The loop may be blocked in the sampler waiting for a tick that was never allowed. Opening
      // the sampler lets it get back to where it can notice the cancelled context; otherwise
      // join() could hang.
      sampler_->Open();
      hubRun_.cancel();
      loop_.join();
    }
  }

  // A failed ASSERT in here returns from start() alone and not from the calling test, so members
  // set further down may still be null afterwards.
  void start(setup st = {}) {
    // The phone is enrolled before the store first loads, so no reload depends on a new directory time.
    auto phone = testing::MakeCert("phone"), stranger = testing::MakeCert("stranger");
    ASSERT_FALSE(phone.certPEM.empty());
    // The file's stem is the device name: the control log lines checked in ProxyRoutes begin with
    // "phone". The stranger's certificate is written to files_ alone, so curl can present it but
    // the store does not know it.
    conf_.Write("clients/phone.pem", phone.certPEM);
    ::chmod((conf_ / "clients").c_str(), 0700);
    files_.Write("phone.pem", phone.certPEM);
    files_.Write("phone.key", phone.keyPEM);
    files_.Write("stranger.pem", stranger.certPEM);
    files_.Write("stranger.key", stranger.keyPEM);
    auto store = NewClientStore(conf_.Path());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);

    auto sampler = std::make_unique<FakeSampler>();
    // The hub takes ownership of the sampler in the constructor call below, so this raw pointer is
    // taken before the move and is valid as long as hub_ lives.
    sampler_ = sampler.get();
    sampler_->Allow(1);  // warm-up only: nothing is published until a test says so
    hub_ = std::make_unique<Hub>(std::move(sampler), st.fast, kSlow);
    loop_ = std::thread([this] { hub_->Run(hubRun_.ctx); });

    fails_ = std::make_unique<FailTracker>();
    exporter_ = std::make_unique<Exporter>([this] { return takeScrape(); });
    // Must be set before Handler() runs: the /metrics route is registered only if the exporter is
    // non-null at that moment.
    srv_.exporter = exporter_.get();
    // This entry is what makes eth0 count as physical. br0 has none under the same directory and
    // is reported with "physical":false.
    files_.Write("sys/eth0/device", "");
    srv_.hub = hub_.get();
    srv_.token = "tok";
    srv_.fails = fails_.get();
    // Far below the 20 s default, so the stream test sees a ping soon after the first frame.
    srv_.keepAlive = 300ms;
    srv_.net = NetEnv{[] { return Result<std::vector<NetIface>>(cannedIfaces()); }, files_ / "sys"};
    if (st.withMihomo) {
      mihomo_ = std::make_unique<FakeMihomo>();
      ctl_.mihomo = collect::NewMihomo("", mihomo_->URL(), "");
    }
    ctl_.clients = store_.get();
    ctl_.confDir = conf_.Path();
    ctl_.fails = fails_.get();
    ctl_.icons = st.icons;

    httpd::ServerOptions o;
    // The handler keeps references to srv_ and ctl_ and not copies, so both must outlive http_.
    // Later changes to their fields are seen by the handlers, but the set of routes is fixed here.
    o.handler = Handler(srv_, &ctl_);
    if (!st.realDelays) {
      // `inner` is copied from o.handler before the assignment replaces it, so the wrapper calls
      // the route table and not itself. DelayReply() is called before the rejection is written, so
      // by the time curl returns, its delay is already in waits_.
      o.handler = [this, inner = o.handler](httpd::ResponseWriter& w, httpd::Request& r) {
        delayRecorder rec(w, [this](Duration d) {
          std::lock_guard lk(mu_);
          waits_.push_back(d);
        });
        inner(rec, r);
      };
    }
    if (st.maxHandlers > 0) o.maxHandlers = st.maxHandlers;
    o.runsInline = [this](const httpd::Request& r) { return RunsInline(srv_, r); };
    o.tls = serverIdentity();
    http_ = std::make_unique<httpd::Server>(std::move(o));
    // Port 0 lets the system pick a free port, which url() reads back. Listening before the thread
    // starts means that curl can connect as soon as start() returns.
    auto l = http_->Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }

  // Lets exactly one tick through and waits until its sample is published.
  void publishOnce() {
    // The count is a running total: one was allowed for the warm-up in start(), the second is this
    // tick. The helper works once per test, because on a second call a snapshot already exists and
    // the loop below ends at once.
    sampler_->Allow(2);
    // The deadline turns a hub that never publishes into a failed assertion instead of a hung
    // test.
    auto until = Clock::now() + 10s;
    while (!hub_->Snapshot(true) && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(hub_->Snapshot(true));
  }

  std::string url(std::string_view pathAndQuery) const {
    return fmt::format("https://127.0.0.1:{}{}", http_->Port(), pathAndQuery);
  }

  std::vector<std::string> curlArgs(const std::string& proto) const {
    // -k accepts the self-made certificate, --noproxy keeps proxy settings of the environment from
    // diverting loopback requests, and --max-time bounds a request that gets no answer. -sS hides
    // progress but keeps errors, which is why tests can expect an empty `err`.
    return {"curl", "-sS", "-k", "--noproxy", "*", "--max-time", "20", proto};
  }
  std::vector<std::string> asPhone() const {
    return {"--cert", files_ / "phone.pem", "--key", files_ / "phone.key"};
  }

  CurlReply curl(const std::string& pathAndQuery, const std::vector<std::string>& extra = {},
                 const std::string& proto = "--http1.1") {
    auto args = curlArgs(proto);
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::RunCurl(files_, std::move(args), url(pathAndQuery));
  }
  // A POST of `body` as it is.
  CurlReply post(const std::string& path, std::string_view body, std::vector<std::string> extra = {}) {
    // The counter gives each body a file of its own, so a test can post several times without
    // overwriting an earlier one.
    std::string name = fmt::format("post{}", posts_++);
    files_.Write(name, body);
    // --data-binary makes the request a POST and sends the file byte for byte; plain -d would
    // strip line breaks from it.
    extra.insert(extra.end(), {"--data-binary", "@" + files_ / name});
    return curl(path, extra);
  }

  // A scrape numbered by its call (as the boot time), with the hub's stream counts; held while
  // holdScrapes_ is set.
  Scrape takeScrape() {
    std::unique_lock lk(scrapeMu_);
    // Counted before the wait, so scrapes() reports samples begun and not samples finished. A test
    // can therefore see that a scrape is being held.
    int n = ++scrapes_;
    scrapeCv_.notify_all();
    // Waiting gives up the lock, which is what lets scrapes() and holdScrapes() get in while a
    // sample is held.
    scrapeCv_.wait(lk, [&] { return !holdScrapes_; });
    Scrape s;
    s.totals.stat.bootTime = n;
    s.phones = hub_->CountSubscribers();
    return s;
  }
  void holdScrapes(bool hold) {
    std::lock_guard lk(scrapeMu_);
    holdScrapes_ = hold;
    scrapeCv_.notify_all();
  }
  int scrapes() {
    std::lock_guard lk(scrapeMu_);
    return scrapes_;
  }

  std::vector<std::string> logsWith(std::string_view text) { return log_.With(text); }
  std::vector<Duration> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

  TempDir conf_, files_;
  std::unique_ptr<ClientStore> store_;
  FakeSampler* sampler_ = nullptr;
  std::unique_ptr<Hub> hub_;
  CancelableContext hubRun_ = WithCancel(Context::Background());
  std::thread loop_;
  std::unique_ptr<FailTracker> fails_;
  std::unique_ptr<Exporter> exporter_;
  std::mutex scrapeMu_;  // guards the three below
  std::condition_variable scrapeCv_;
  bool holdScrapes_ = false;
  int scrapes_ = 0;
  std::unique_ptr<FakeMihomo> mihomo_;
  MetricsRoutes srv_;
  ControlRoutes ctl_;
  std::unique_ptr<httpd::Server> http_;
  std::thread serving_;
  std::atomic<int> posts_{0};

  testing::LogCapture log_;
  std::mutex mu_;  // guards waits_, written by server threads
  std::vector<Duration> waits_;
};

// --- Guards -------------------------------------------------------------------------------------

TEST_F(Routes, TokenForms) {
  start();
  struct tc {
    const char* name;
    std::vector<std::string> args;
    const char* query;
    bool accepted;
  };
  // The query is consulted only when the header yields nothing, so "Bearer nope" fails even beside
  // ?token=tok. The "Bearer " prefix is matched exactly: "bearer tok" is not stripped and is
  // compared whole with "tok".
  const tc cases[] = {
      {"bearer header", {"-H", "Authorization: Bearer tok"}, "", true},
      {"bare token header", {"-H", "Authorization: tok"}, "", true},
      {"query without header", {}, "?token=tok", true},
      {"wrong header beats right query", {"-H", "Authorization: Bearer nope"}, "?token=tok", false},
      {"scheme is case-sensitive", {"-H", "Authorization: bearer tok"}, "", false},
      {"token prefix", {"-H", "Authorization: Bearer to"}, "", false},
      {"nothing", {}, "", false},
  };
  size_t rejected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl(std::string("/api/endpoints") + c.query, c.args);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.accepted ? 200 : 404);
    if (!c.accepted) rejected++;
    // Each rejection counts one more failure of 127.0.0.1 and waits 200 ms longer than the last.
    ASSERT_EQ(waits().size(), rejected);
    if (!c.accepted) {
      // The four rejected cases therefore record 200, 400, 600 and 800 ms; accepted requests in
      // between neither add to the count nor reset it.
      EXPECT_EQ(waits().back(), Duration(200ms) * int(rejected));
    }
  }
  EXPECT_EQ(logsWith(" 认证失败 #4 来自 127.0.0.1 /api/endpoints\n").size(), 1u);
}

// A rejected client sits out its delay without a handler thread: with a single handler thread, a client
// with the token is served while a failing one waits, and one that gives up mid-wait leaves nothing held.
TEST_F(Routes, RejectedClientsWaitWithoutHoldingAThread) {
  start({.realDelays = true, .maxHandlers = 1});
  // Failures are counted by host and not by port, so these nine add up with those of curl's own
  // connections. The next one is the tenth: 10 × 200 ms = 2 s.
  for (int i = 0; i < 9; i++) fails_->Penalize("127.0.0.1:1", "/warm-up");  // later failures wait 2 s
  // Taken after the warm-up, whose penalties are logged too. startRejected() waits for the count
  // to move past this value and then updates it for the next call.
  size_t failures = logsWith("认证失败").size();
  auto startRejected = [&](const char* proto) {
    auto args = curlArgs(proto);
    // The body is discarded and the status is printed instead, so "404" shows up in the child's
    // output only when the delayed reply has arrived.
    args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}", url("/api/endpoints?token=nope")});
    auto child = ChildProcess::Start(args);
    // Its handler has run (and returned) once the failure is logged.
    auto until = Clock::now() + 10s;
    while (logsWith("认证失败").size() == failures && Clock::now() < until) std::this_thread::sleep_for(5ms);
    failures = logsWith("认证失败").size();
    return child;
  };
  for (const char* proto : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(proto);
    // Started before the rejected request is sent, so the time measured below cannot come out
    // shorter than the delay itself.
    auto began = Clock::now();
    auto bad = startRejected(proto);
    ASSERT_TRUE(bad);
    auto good = curl("/api/endpoints?token=tok", {}, proto);
    EXPECT_EQ(good.status, 200) << good.err;
    EXPECT_TRUE(bad->ReadUntil("404", 10s)) << bad->Output();
    EXPECT_GE(Clock::now() - began, 2s);  // the rejection still sat out its full delay
    EXPECT_EQ(bad->Wait(), 0);
  }
  // A failing client that goes away during its wait: the held reply meets a closed connection, and the
  // server goes on serving.
  auto quitter = startRejected("--http2");
  ASSERT_TRUE(quitter);
  quitter->Kill();
  quitter->Wait();
  EXPECT_EQ(curl("/api/endpoints?token=tok").status, 200);
  // Longer than the 2 s wait, so the reply to the killed client has come due before the last
  // request checks that the server still answers.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(curl("/api/endpoints?token=tok", {}, "--http2").status, 200);
}

TEST_F(Routes, RejectionsLookLikeAnUnknownPath) {
  start();
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // The reference reply for this protocol. The whole head is compared below, so a single extra
    // header on a rejection would give the route away; X-Link, for instance, is set inside the
    // handlers, behind the guard.
    auto unknown = curl("/api/nothing-here", {}, proto);
    ASSERT_EQ(unknown.err, "");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "404 page not found\n");
    EXPECT_EQ(unknown.Header("X-Content-Type-Options"), "nosniff");
    struct tc {
      const char* name;
      std::string path;
      std::vector<std::string> args;
    };
    const tc cases[] = {
        {"bad token", "/api/stream", {"-H", "Authorization: Bearer nope"}},
        {"no client certificate", "/api/ctl/mihomo/group?name=Proxy", {}},
        {"certificate not enrolled",
         "/api/ctl/mihomo/group?name=Proxy",
         {"--cert", files_ / "stranger.pem", "--key", files_ / "stranger.key"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = curl(c.path, c.args, proto);
      ASSERT_EQ(r.err, "");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.head, unknown.head);
      EXPECT_EQ(r.body, unknown.body);
    }
  }
  // Only the token check penalizes; the control guard logs instead.
  EXPECT_EQ(waits(), (std::vector<Duration>{200ms, 400ms}));
  EXPECT_EQ(logsWith(" 认证失败 #2 来自 127.0.0.1 /api/stream\n").size(), 1u);
  auto denied = logsWith("控制请求被拒");
  // Two certificate cases under two protocols. The log line carries the path without its query
  // string, so the group name does not appear.
  ASSERT_EQ(denied.size(), 4u);
  EXPECT_NE(denied[0].find(" 控制请求被拒（无有效客户端证书） 来自 127.0.0.1 /api/ctl/mihomo/group\n"),
            std::string::npos)
      << denied[0];
  // The guard refuses before the route's own handler runs, so nothing was passed on to Mihomo.
  EXPECT_EQ(mihomo_->Requests().size(), 0u);
}

TEST_F(Routes, MethodsAndPathsMatchExactly) {
  start();
  struct tc {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
    const char* allow;
  };
  // The control and enrollment cases bring no certificate and still get 405, since the router
  // checks the method before a guard runs. The two 404 cases carry the right token, so the router
  // and not the token check must be what rejects them.
  const tc cases[] = {
      {"POST on a GET route", "/api/stream?token=tok", {"-X", "POST"}, 405, "GET, HEAD"},
      {"GET on a POST control route", "/api/ctl/mihomo/select", {}, 405, "POST"},
      {"GET on enrollment", "/api/enroll", {}, 405, "POST"},
      {"longer path", "/api/streams?token=tok", {}, 404, ""},
      {"trailing slash", "/api/stream/?token=tok", {}, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl(c.path, c.args);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Allow"), c.allow);
  }
  EXPECT_TRUE(waits().empty());
}

// --- Metrics routes -----------------------------------------------------------------------------

TEST_F(Routes, SnapshotWaitsForTheFirstSample) {
  start();
  auto early = curl("/api/snapshot?token=tok");
  ASSERT_EQ(early.err, "");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "still warming up\n");
  // X-Link is set before the handler looks for a frame, so the 503 carries it as well.
  EXPECT_EQ(early.Header("X-Link"), "lan");

  publishOnce();
  auto r = curl("/api/snapshot?token=tok");
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Link"), "lan");
  EXPECT_EQ(r.body, **hub_->Snapshot(true));  // the frame itself, no line feed added
  EXPECT_NE(r.body.find("\"intervalMs\":20,"), std::string::npos) << r.body;
}

TEST_F(Routes, WithoutFastTierEveryClientIsRemote) {
  start({.fast = kSlow});
  publishOnce();
  auto r = curl("/api/snapshot?token=tok");
  ASSERT_EQ(r.err, "");
  // The same client was "lan" in the previous test; here tierFor() returns false before it looks
  // at the address.
  EXPECT_EQ(r.Header("X-Link"), "remote");
  EXPECT_NE(r.body.find("\"intervalMs\":80,"), std::string::npos) << r.body;
}

TEST_F(Routes, StreamStartsWithRetryHintAndLatestFrameThenPings) {
  start();
  publishOnce();  // the sampler holds every later tick: the only frame to see is the published one
  // The retry hint and the latest frame leave in one send, and the first ping follows one
  // keep-alive period later. With no further tick allowed, nothing can come between them.
  std::string want = "retry: 2000\n\ndata: " + **hub_->Snapshot(true) + "\n\n: ping\n\n";
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    std::string head = files_ / fmt::format("stream-head{}", proto);
    auto args = curlArgs(proto);
    // -N stops curl from buffering, so events reach the pipe as they arrive. -D puts the header in
    // a file, which leaves the child's output as the bare event stream.
    args.insert(args.end(), {"-N", "-D", head, "-H", "Authorization: Bearer tok", url("/api/stream")});
    auto c = ChildProcess::Start(args);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ReadUntil(": ping\n\n", 10000ms)) << c->Output();
    EXPECT_TRUE(c->Output().starts_with(want)) << c->Output();
    // Only the head is filled in, to reuse CurlReply's header lookup on the dumped file.
    CurlReply r;
    r.head = testing::ReadFileText(head);
    EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
    EXPECT_EQ(r.Header("X-Link"), "lan");

    c->Kill();
    c->Wait();
    // The stream's subscription ends with the client.
    auto until = Clock::now() + 10s;
    while (hub_->BaseInterval() != hub_->Idle() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    // The base interval returns to Idle once no stream is subscribed, so equality shows that OnEnd
    // ran Unsubscribe. A subscription left behind would use up the deadline and fail here.
    EXPECT_EQ(hub_->BaseInterval(), hub_->Idle());
  }
  auto connected = logsWith(" 指标流已连接: 127.0.0.1:");
  // One line per protocol. This message prints the full peer address with its port, unlike the
  // rejection messages, hence the colon in the search text.
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_TRUE(connected[0].ends_with("（局域网，20ms 一帧）\n")) << connected[0];
}

TEST_F(Routes, EndpointsListsAtMostEightPhysicalFirst) {
  start();
  auto r = curl("/api/endpoints", {"-H", "Authorization: Bearer tok"});
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Link"), "lan");
  EXPECT_EQ(r.body,
            R"({"port":9099,"addrs":[)"
            R"({"ip":"192.168.1.10","iface":"eth0","physical":true},)"
            R"({"ip":"2001:db8::10","iface":"eth0","physical":true},)"
            R"({"ip":"192.168.1.11","iface":"eth0","physical":true},)"
            R"({"ip":"192.168.1.12","iface":"eth0","physical":true},)"
            R"({"ip":"192.168.1.13","iface":"eth0","physical":true},)"
            R"({"ip":"10.0.1.1","iface":"br0","physical":false},)"
            R"({"ip":"10.0.1.2","iface":"br0","physical":false},)"
            R"({"ip":"10.0.1.3","iface":"br0","physical":false}]})"
            "\n");
}

// --- Scrapes -------------------------------------------------------------------------------------

TEST_F(Routes, ScrapeNeedsTheTokenAndAnswersInTheAskedFormat) {
  start();
  // A rejection answers on the network loop; a scrape with the token gets a handler thread, as sampling
  // reads files and may walk every process.
  httpd::Request req;
  req.path = "/metrics";
  EXPECT_TRUE(RunsInline(srv_, req));
  req.header.Set("Authorization", "Bearer tok");
  EXPECT_FALSE(RunsInline(srv_, req));

  const std::string prometheusAccept =
      "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
      "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto unknown = curl("/nothing-here", {}, proto);
    for (const char* query : {"", "?token=nope"}) {
      auto r = curl(std::string("/metrics") + query, {}, proto);
      ASSERT_EQ(r.err, "");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.head, unknown.head);
      EXPECT_EQ(r.body, unknown.body);
    }

    // Without an Accept header that asks for OpenMetrics, the plain text format is the answer.
    auto text = curl("/metrics", {"-H", "Authorization: Bearer tok"}, proto);
    ASSERT_EQ(text.err, "");
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(text.body.starts_with("# HELP node_boot_time_seconds ")) << text.body;
    EXPECT_NE(text.body.find("\ntarvik_phones_connected{tier=\"lan\"} 0\n"), std::string::npos) << text.body;
    EXPECT_FALSE(text.body.ends_with("# EOF\n"));

    auto om = curl("/metrics?token=tok", {"-H", "Accept: " + prometheusAccept}, proto);
    ASSERT_EQ(om.err, "");
    EXPECT_EQ(om.status, 200);
    EXPECT_EQ(om.Header("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
    EXPECT_TRUE(om.body.ends_with("\n# EOF\n")) << om.body;

    // HEAD: the same status and header, no body (curl -I writes the header where the body would go).
    auto head = curl("/metrics?token=tok", {"-I"}, proto);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body.find("# HELP"), std::string::npos) << head.body;
  }
  EXPECT_EQ(waits(), (std::vector<Duration>{200ms, 400ms, 600ms, 800ms}));
  EXPECT_EQ(logsWith(" 认证失败 #4 来自 127.0.0.1 /metrics\n").size(), 1u);
  // Three accepted requests per protocol: plain text, OpenMetrics and HEAD, which samples too. The
  // rejected ones never reach the exporter, and as the requests run one after another none can
  // share a sample.
  EXPECT_EQ(scrapes(), 6);
}

// Two scrapers (say, a pair of Prometheus servers) that arrive while a sample is being taken get that
// sample, taken once.
TEST_F(Routes, ConcurrentScrapesShareOneSample) {
  start();
  // Set before the first scraper starts, so its sample cannot finish before the second one
  // arrives.
  holdScrapes(true);
  auto scraper = [&] {
    auto args = curlArgs("--http2");
    args.insert(args.end(), {"-H", "Authorization: Bearer tok", url("/metrics")});
    return ChildProcess::Start(args);
  };
  auto first = scraper();
  ASSERT_TRUE(first);
  auto until = Clock::now() + 10s;
  while (scrapes() < 1 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(scrapes(), 1);
  auto second = scraper();
  ASSERT_TRUE(second);
  while (exporter_->Waiting() < 1 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  // Releasing the hold earlier could let the first sample finish before the second request joins
  // it, and the second would then take a sample of its own.
  ASSERT_EQ(exporter_->Waiting(), 1u);
  holdScrapes(false);
  ASSERT_TRUE(first->ReadToEnd(10s));
  ASSERT_TRUE(second->ReadToEnd(10s));
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  // takeScrape() writes its call number as the boot time, so 1 identifies the first sample.
  EXPECT_NE(first->Output().find("\nnode_boot_time_seconds 1\n"), std::string::npos) << first->Output();
  EXPECT_EQ(second->Output(), first->Output());
  EXPECT_EQ(scrapes(), 1);
}

// --- Enrollment ---------------------------------------------------------------------------------

TEST_F(Routes, EnrollmentRoute) {
  start();
  auto pixel = testing::MakeCert("pixel");
  files_.Write("pixel.pem", pixel.certPEM);
  files_.Write("pixel.key", pixel.keyPEM);
  auto body = [&](const std::string& code) {
    return *json::Marshal(std::map<std::string, std::string>{
        {"code", code}, {"device", "pixel_8"}, {"cert", pixel.certPEM}});
  };

  // Decode() answers before the code is looked at, so a malformed body costs no penalty, unlike
  // the failed enrollment that follows.
  auto bad = post("/api/enroll", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "请求体不合法\n");
  EXPECT_TRUE(waits().empty());

  auto closed = post("/api/enroll", body("ABCD2345"));
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(closed.body, "404 page not found\n");
  EXPECT_EQ(waits().size(), 1u);
  EXPECT_EQ(logsWith(" 注册失败（当前没有开着的注册窗口） 来自 127.0.0.1 设备 \"pixel_8\"\n").size(), 1u);

  // The window is opened through the configuration directory while the server runs; the same code
  // that was refused a moment ago is now accepted without a restart.
  ASSERT_TRUE(OpenEnrollment(conf_.Path(), "ABCD2345", 5min));
  auto ok = post("/api/enroll", body("ABCD2345"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  // Two devices: the phone enrolled in start() and this one.
  EXPECT_EQ(logsWith(" 已登记控制设备 \"pixel_8\" 来自 127.0.0.1（当前共 2 台）\n").size(), 1u);

  // The new certificate passes the control guard at once, on the store the server already holds.
  auto use = curl("/api/ctl/mihomo/group?name=Proxy",
                  {"--cert", files_ / "pixel.pem", "--key", files_ / "pixel.key"});
  EXPECT_EQ(use.status, 200) << use.body;
}

// --- Proxy routes -------------------------------------------------------------------------------

TEST_F(Routes, ControlBodyLimit) {
  start();
  // A valid body padded with an unknown key to an exact size.
  auto padded = [](size_t size) {
    // The fixed parts take 24 and 2 bytes, so a size of 8192 gets 8166 padding characters. The
    // subtraction is unsigned, so `size` must be at least 26.
    std::string head = R"({"mode":"direct","pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  auto over = post("/api/ctl/mihomo/mode", padded(8193), asPhone());
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "请求体不合法\n");
  EXPECT_EQ(mihomo_->Count("PATCH", "/configs"), 0);

  // The limit is inclusive: kBodyLimit bytes pass, one more gives 400 and nothing is sent to
  // Mihomo.
  auto at = post("/api/ctl/mihomo/mode", padded(8192), asPhone());
  EXPECT_EQ(at.status, 200) << at.body;
  EXPECT_EQ(mihomo_->Mode(), "direct");
}

TEST_F(Routes, ProxyRoutes) {
  start();
  struct tc {
    const char* name;
    std::string path;
    const char* body;  // null: GET
    bool refuseTests;
    int status;
    std::string reply;
    std::string log;  // the "[控制] " line expected, or empty for none
  };
  // The order counts, as all cases share one fake: the group is read while "HK 01" is selected,
  // and the select case then moves it to "JP 01". The bodies spell keys as "group", "Group" and
  // "Mode", which shows that decoding ignores their case.
  const tc cases[] = {
      {"group",
       "/api/ctl/mihomo/group?name=Proxy",
       nullptr,
       false,
       200,
       R"({"name":"Proxy","type":"Selector","now":"HK 01","nodes":[)"
       R"({"name":"HK 01","type":"Shadowsocks","delay":120},{"name":"JP 01","type":"Vmess","delay":0},)"
       R"({"name":"Auto","type":"URLTest","delay":0}]})"
       "\n",
       ""},
      {"group without name", "/api/ctl/mihomo/group", nullptr, false, 502, "没有这个组: \n", ""},
      {"select with lower-case keys",
       "/api/ctl/mihomo/select",
       R"({"group":"Proxy","node":"JP 01"})",
       false,
       200,
       "{\"ok\":true}\n",
       "[控制] phone 把 \"Proxy\" 切到 \"JP 01\" — 成功"},
      {"unsupported mode",
       "/api/ctl/mihomo/mode",
       R"({"Mode":"Rule"})",
       false,
       400,
       "不支持的模式: Rule\n",
       "[控制] phone 把 mihomo 模式切到 \"Rule\" — 失败: 不支持的模式: Rule"},
      {"delay test", "/api/ctl/mihomo/test", R"({"Group":"Proxy"})", false, 200, "{\"HK 01\":120}\n",
       "[控制] phone 对 \"Proxy\" 发起测速 — 成功"},
      {"delay test refused",
       "/api/ctl/mihomo/test",
       R"({"Group":"Proxy"})",
       true,
       502,
       "mihomo 返回 404 Not Found\n",
       "[控制] phone 对 \"Proxy\" 发起测速 — 失败: mihomo 返回 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on each turn, with 0 for the ordinary cases, so that a refusal set for one case does
    // not carry over to the next.
    mihomo_->Refuse(c.refuseTests ? 404 : 0, "/group/");
    // The captured log grows over the whole test, so each case is judged by what it adds. Actions
    // log one line whether they succeed or fail, while reading a group logs none.
    size_t logged = logsWith("[控制]").size();
    auto r = c.body ? post(c.path, c.body, asPhone()) : curl(c.path, asPhone());
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    auto lines = logsWith("[控制]");
    if (c.log.empty()) {
      EXPECT_EQ(lines.size(), logged);
    } else {
      ASSERT_EQ(lines.size(), logged + 1);
      EXPECT_TRUE(lines.back().ends_with(" " + c.log + "\n")) << lines.back();
    }
  }
  EXPECT_EQ(mihomo_->Now("Proxy"), "JP 01");
  EXPECT_EQ(mihomo_->Count("PATCH", "/configs"), 0);  // the unsupported mode was never sent
}

TEST_F(Routes, ProxyRoutesWithoutMihomo) {
  start({.withMihomo = false});
  struct tc {
    const char* name;
    std::string path;
    const char* body;  // null: GET
    int status;
    const char* reply;
  };
  // The last case shows the order of checks: the body is decoded before the missing Mihomo is
  // noticed, so a broken body gives 400 and not 503.
  const tc cases[] = {
      {"group", "/api/ctl/mihomo/group?name=Proxy", nullptr, 503, "本机没有 mihomo\n"},
      {"valid body", "/api/ctl/mihomo/select", R"({"Group":"Proxy","Node":"JP 01"})", 503, "本机没有 mihomo\n"},
      {"bad body first", "/api/ctl/mihomo/test", "{", 400, "请求体不合法\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.body ? post(c.path, c.body, asPhone()) : curl(c.path, asPhone());
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_TRUE(logsWith("[控制]").empty());
}

// --- Icons -------------------------------------------------------------------------------------------

TEST_F(Routes, IconRoute) {
  desktop::IconCacheOptions o;
  o.render.helper = TARVIK_RENDER_HELPER;
  start({.icons = std::make_shared<desktop::IconCache>(o)});
  // Falls back to the current directory when the variable is unset, so the test then has to run
  // from the source root.
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  std::string svg = QueryEscape(std::string(src ? src : ".") + "/src/desktop/testdata/img/wide.svg");
  // Sizes 1 to 512 are honoured. Anything else, be it 0, negative, 513 or no number, falls back to
  // 128 rather than failing. An empty name counts as missing and gives 400, while two blanks are a
  // name that matches nothing and give 404.
  struct tc {
    std::string query;
    int status;
    int size;           // of the PNG; 0: an error reply
    const char* reply;  // of an error reply
  } const cases[] = {
      {"name=" + svg, 200, 128, ""},
      {"name=" + svg + "&size=64", 200, 64, ""},
      {"name=" + svg + "&size=512", 200, 512, ""},
      {"name=" + svg + "&size=1", 200, 1, ""},
      {"size=0&name=" + svg, 200, 128, ""},
      {"name=" + svg + "&size=-5", 200, 128, ""},
      {"name=" + svg + "&size=513", 200, 128, ""},
      {"name=" + svg + "&size=abc", 200, 128, ""},
      {"name=" + svg + "&size=64&size=32", 200, 64, ""},  // the first value counts
      {"size=64", 400, 0, "缺 name\n"},
      {"name=&size=64", 400, 0, "缺 name\n"},
      {"name=%20%20", 404, 0, "没有这个图标\n"},
      {"name=no-such-icon-anywhere", 404, 0, "没有这个图标\n"},
      {"name=/etc/hostname", 404, 0, "没有这个图标\n"},  // a file that is no image
  };
  for (const char* proto : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(proto) + " " + c.query);
      auto r = curl("/api/ctl/icon?" + c.query, asPhone(), proto);
      ASSERT_EQ(r.err, "");
      EXPECT_EQ(r.status, c.status);
      if (c.size == 0) {
        EXPECT_EQ(r.body, c.reply);
        continue;
      }
      EXPECT_EQ(r.Header("Content-Type"), "image/png");
      EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=86400");
      auto img = testing::DecodePNG(r.body);
      ASSERT_TRUE(img);
      EXPECT_EQ(img->width, c.size);
      EXPECT_EQ(img->height, c.size);
    }
  }
  // A valid icon name without a client certificate gets the unknown-path reply, because the guard
  // runs before the query is read.
  auto stranger = curl("/api/ctl/icon?name=" + svg);
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body, "404 page not found\n");
}

TEST_F(Routes, IconRouteWithoutACache) {
  start();
  // A name is supplied so that the missing cache, and not a missing parameter, decides the reply.
  auto r = curl("/api/ctl/icon?name=x", asPhone());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "图标缓存没初始化\n");
}

}  // namespace
}  // namespace tarvik::core
