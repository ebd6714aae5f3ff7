/*
 * Tests the configuration reader on small files and the Mihomo client against a fake controller
 * that records the requests it gets. A client test sets up the fake, builds a client on its URL,
 * makes its calls and checks the results, often along with the recorded requests. Summary tests
 * run polls by hand through MihomoTestPeer, so their values do not depend on timing. Tests of
 * background threads wait with eventually() instead, and measure how long destruction takes to
 * show that those threads are stopped rather than waited out.
 */
#include "collect/mihomo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/fake_mihomo.h"
#include "tests/support/temp_dir.h"

namespace tarvik::collect {

// Runs one summary poll synchronously, so tests need not wait for the 5-second ticker.
struct MihomoTestPeer {
  // Runs on the test's own thread, so all three fetches are over and their results stored when it
  // returns. The struct stays outside the unnamed namespace because MihomoPoller's friend
  // declaration names the one in tarvik::collect.
  static void Poll(Mihomo& m) { m.poller_.poll(Context::Background()); }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeMihomo;
using testing::FakeProxy;
using testing::TempDir;

// Calls `pred` about every 10 ms until it holds, so it must be repeatable and free of side
// effects. The last call after the deadline catches a condition that came true during the final
// sleep.
template <class Pred>
bool eventually(Pred pred, Duration limit = 3s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A file with `content` in a temporary directory of its own.
class TempFile {
 public:
  explicit TempFile(const std::string& content) { dir_.Write("config.yaml", content); }
  std::string Path() const { return dir_ / "config.yaml"; }

 private:
  TempDir dir_;
};

// Keeps the summary's order, so comparing the result checks the sorting as well as the selection.
std::vector<std::string> groupNames(const MihomoInfo& info) {
  std::vector<std::string> names;
  for (const auto& g : info.groups) names.push_back(g.name);
  return names;
}

TEST(ParseMihomoConfig, ReadsTopLevelControllerAndSecret) {
  const std::string k9090 = "http://127.0.0.1:9090";
  struct Case {
    const char* name;
    const char* file;
    std::string api;
    std::string secret;
  } cases[] = {
      {"port only", "external-controller: :9090\n", k9090, ""},
      {"any address", "external-controller: 0.0.0.0:9090\n", k9090, ""},
      {"loopback with CRLF", "external-controller: 127.0.0.1:9090\r\nsecret: s\r\n", k9090, "s"},
      {"IPv6 any", "external-controller: '[::]:9090'\n", k9090, ""},
      {"IPv6 loopback", "external-controller: [::1]:9090\n", k9090, ""},
      {"quotes and blanks", "secret:  \"  pa ss ' \n", "", "pa ss"},
      {"single quotes", "secret: 'abc'\n", "", "abc"},
      {"indented keys ignored", "tun:\n  secret: nested\n  external-controller: :1\nsecret: top\n", "", "top"},
      {"comment lines ignored", "# secret: commented\n#external-controller: :1\n", "", ""},
      {"comment after value stays", "secret: s # note\n", "", "s # note"},
      {"later line wins", "secret: a\nexternal-controller: :1\nsecret: b\nexternal-controller: :2\n",
       "http://127.0.0.1:2", "b"},
      {"longer key ignored", "external-controller-tls: :9443\n", "", ""},
      {"value without colon ignored", "external-controller: :9090\nexternal-controller: localhost\n", k9090, ""},
      {"last line without LF", "mode: rule\nsecret: end", "", "end"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempFile f(tc.file);
    MihomoConfig cfg = ParseMihomoConfig(f.Path());
    EXPECT_EQ(cfg.api, tc.api);
    EXPECT_EQ(cfg.secret, tc.secret);
  }
  // A file that cannot be opened gives empty fields, the same as a file without the two keys.
  MihomoConfig missing = ParseMihomoConfig("/nonexistent/mihomo/config.yaml");
  EXPECT_EQ(missing.api, "");
  EXPECT_EQ(missing.secret, "");
}

TEST(NewMihomo, CallerValuesWinOverTheFile) {
  FakeMihomo fake("filesecret");
  // The file points at a port nobody listens on; only the caller's address reaches the fake.
  TempFile f("external-controller: 127.0.0.1:1\nsecret: filesecret\n");

  EXPECT_EQ(NewMihomo(f.Path() + ".missing", "", ""), nullptr) << "no address anywhere: no client";
  ASSERT_NE(NewMihomo(f.Path(), "", ""), nullptr);

  // Address and secret fall back separately: here the address is the caller's and the secret the
  // file's. Success shows that the file's secret was sent, since the fake was built to expect it.
  auto fromFile = NewMihomo(f.Path(), fake.URL(), "");
  ASSERT_NE(fromFile, nullptr);
  auto group = fromFile->Group(Context::Background(), "Proxy");
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(group.has_value()) << group.error().Text();

  // The same file with another secret from the caller: the 401 shows that the caller's value
  // replaced the one that would have worked.
  auto overridden = NewMihomo(f.Path(), fake.URL(), "callersecret");
  ASSERT_NE(overridden, nullptr);
  auto refused = overridden->Group(Context::Background(), "Proxy");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), R"(mihomo 返回 401 Unauthorized: {"message":"Unauthorized"})");
}

TEST(Mihomo, SummaryListsSelectorsFirstAndLeavesOutOtherGroups) {
  FakeMihomo fake;
  fake.SetProxies({
      {"Proxy", "Selector", "n1", {"n1", "n2"}, 0},
      {"Fast", "URLTest", "n1", {"n1"}, 0},
      {"Auto", "Selector", "n2", {"n1", "n2", "Fast"}, 0},
      {"game", "Selector", "n1", {"n1"}, 0},
      {"Backup", "Fallback", "n2", {"n2", "n1"}, 0},
      {"LB", "LoadBalance", "n1", {"n1", "n2"}, 0},
      {"GLOBAL", "Selector", "DIRECT", {"DIRECT", "Proxy"}, 0},
      {"Chain", "Relay", "", {"n1", "n2"}, 0},
      {"n1", "Shadowsocks", "", {}, 80},
      {"n2", "Trojan", "", {}, 0},
  });
  fake.SetConnections(3, 111, 222);
  auto m = NewMihomo("", fake.URL(), "");
  ASSERT_NE(m, nullptr);
  // No poll has run yet, so the summary is not ok.
  EXPECT_FALSE(m->Snapshot().second);
  MihomoTestPeer::Poll(*m);

  auto [info, ok] = m->Snapshot();
  EXPECT_TRUE(ok);
  EXPECT_EQ(info.mode, "rule");
  // Of the ten entries, GLOBAL is dropped by name, and Chain, n1 and n2 by type. Selectors come
  // first, and names compare by bytes, so "game" follows "Proxy" because lower-case letters sort
  // after capitals. Backup, Fast and LB then follow by name, whatever their types.
  EXPECT_EQ(groupNames(info), (std::vector<std::string>{"Auto", "Proxy", "game", "Backup", "Fast", "LB"}));
  ASSERT_FALSE(info.groups.empty());
  EXPECT_EQ(info.groups[0].type, "Selector");
  EXPECT_EQ(info.groups[0].now, "n2");
  // Counts the members as listed, a nested group included: n1, n2 and Fast make 3.
  EXPECT_EQ(info.groups[0].n, 3);
  EXPECT_EQ(info.connections, 3);
  EXPECT_EQ(info.upTotal, 111u);
  EXPECT_EQ(info.downTotal, 222u);
}

// Asks for a Relay group and for GLOBAL, both of which the summary leaves out, because Group looks
// a name up without any filter on its type.
TEST(Mihomo, GroupAnswersEveryGroupWithMemberDetails) {
  FakeMihomo fake;
  fake.SetProxies({
      {"GLOBAL", "Selector", "Chain", {"Chain", "DIRECT"}, 0},
      {"Chain", "Relay", "", {"HK 01", "JP 01", "Ghost"}, 0},
      {"DIRECT", "Direct", "", {}, 0},
      {"HK 01", "Shadowsocks", "", {}, 120},
      {"JP 01", "Vmess", "", {}, 0},
  });
  auto m = NewMihomo("", fake.URL(), "");

  auto chain = m->Group(Context::Background(), "Chain");
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  EXPECT_EQ(chain->name, "Chain");
  EXPECT_EQ(chain->type, "Relay");
  ASSERT_EQ(chain->nodes.size(), 3u);
  EXPECT_EQ(chain->nodes[0].type, "Shadowsocks");
  EXPECT_EQ(chain->nodes[0].delay, 120);
  EXPECT_EQ(chain->nodes[1].delay, 0);
  EXPECT_EQ(chain->nodes[2].name, "Ghost");
  EXPECT_EQ(chain->nodes[2].type, "") << "a member without its own entry";

  auto global = m->Group(Context::Background(), "GLOBAL");
  ASSERT_TRUE(global.has_value()) << global.error().Text();
  EXPECT_EQ(global->now, "Chain");

  auto missing = m->Group(Context::Background(), "Nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "没有这个组: Nope");
}

TEST(Mihomo, SwitchReachesControllerEscapedAndShowsInSummaryAtOnce) {
  FakeMihomo fake("s3");
  fake.SetProxies({
      {"a/b c", "Selector", "x", {"x", "y"}, 0},
      {"x", "Direct", "", {}, 0},
      {"y", "Direct", "", {}, 0},
  });
  auto m = NewMihomo("", fake.URL(), "s3");
  // No Run: the only poll is the one the switch starts, so the summary proves it ran.
  auto res = m->Select(Context::Background(), "a/b c", "y");
  ASSERT_TRUE(res.has_value()) << res.error().Text();

  auto puts = fake.Requests();
  ASSERT_FALSE(puts.empty());
  // The switch is always the first request: the refresh that follows it starts only after the
  // controller has accepted, though its GETs may already be in the list.
  const auto& put = puts.front();
  EXPECT_EQ(put.method, "PUT");
  // The target is compared in its raw form. With the slash unescaped, the name would be split into
  // two path segments.
  EXPECT_EQ(put.target, "/proxies/a%2Fb%20c");
  EXPECT_EQ(put.body, R"({"name":"y"})");
  EXPECT_EQ(put.Header("Content-Type"), "application/json");
  EXPECT_EQ(put.Header("Authorization"), "Bearer s3");
  EXPECT_EQ(fake.Now("a/b c"), "y");

  // The refresh runs on a thread of its own and may not be done when Select returns, hence the
  // wait.
  EXPECT_TRUE(eventually([&] {
    auto [info, ok] = m->Snapshot();
    return ok && info.groups.size() == 1 && info.groups[0].now == "y";
  }));
}

// The GET paths the controller saw, in arrival order.
std::vector<std::string> getPaths(const FakeMihomo& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) {
    if (r.method == "GET") out.push_back(r.Path());
  }
  return out;
}

// Regression: each change started a detached refresh thread, so a burst of changes polled the controller
// once per change, all at the same time, and a refresh in flight kept the client alive (and polling)
// after its last owner let go.
TEST(Mihomo, RefreshesAfterChangesOneAtATimeAndEndWithTheClient) {
  FakeMihomo fake;
  // A poll makes three requests one after the other, so it takes at least 600 ms, long enough for
  // other changes to arrive while it runs.
  fake.SetLatency(200ms);
  auto m = NewMihomo("", fake.URL(), "");
  // Eight changes at once: the first starts a refresh; the others either land before its poll starts or
  // come in while it runs and ask for one more poll between them.
  std::vector<std::thread> changers;
  for (int i = 0; i < 8; i++) {
    changers.emplace_back([&] { EXPECT_TRUE(m->SetMode(Context::Background(), "global")); });
  }
  for (auto& t : changers) t.join();
  // /connections is the last of a poll's three requests, so seeing it means that the first poll is
  // nearly over.
  ASSERT_TRUE(eventually([&] { return fake.Count("GET", "/connections") >= 1; }, 5s));
  std::this_thread::sleep_for(1200ms);  // room for the further poll (600 ms) to finish
  auto gets = getPaths(fake);
  // Each poll makes exactly three GETs; a remainder would mean that one was still under way when
  // the list was copied.
  ASSERT_EQ(gets.size() % 3, 0u) << ::testing::PrintToString(gets);
  // Polls that run one at a time leave the GETs in clean triples. Two at once would mix them, for
  // example /configs, /configs, /proxies.
  for (size_t i = 0; i < gets.size(); i += 3) {
    EXPECT_EQ(std::vector(gets.begin() + i, gets.begin() + i + 3),
              (std::vector<std::string>{"/configs", "/proxies", "/connections"}))
        << "polls overlapped: " << ::testing::PrintToString(gets);
  }
  // One or two polls; a third only if a change was slowed past the whole first poll.
  EXPECT_LE(gets.size() / 3, 3u) << ::testing::PrintToString(gets);

  // A refresh in flight goes away with the client: nothing reaches the controller afterwards.
  fake.ClearRequests();
  ASSERT_TRUE(m->SetMode(Context::Background(), "rule"));
  // Waits until the new poll has reached the controller, so that the reset below meets a refresh
  // in mid-request.
  ASSERT_TRUE(eventually([&] { return fake.Count("GET", "/configs") >= 1; }));
  auto start = Clock::now();
  // The destructor cancels the refresh and joins its thread, so once this returns no thread of the
  // client is left to send anything.
  m.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  std::this_thread::sleep_for(100ms);  // a request sent before the reset may still be arriving
  size_t after = fake.Requests().size();
  // Longer than the 600 ms of a whole poll, so a refresh that had survived would add requests in
  // this time.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fake.Requests().size(), after) << ::testing::PrintToString(getPaths(fake));
}

TEST(Mihomo, RefusedSwitchCarriesStatusAndBody) {
  FakeMihomo fake;
  auto m = NewMihomo("", fake.URL(), "");
  auto res = m->Select(Context::Background(), "Auto", "JP 01");  // a URLTest group cannot be switched
  ASSERT_FALSE(res.has_value());
  // The error text includes the controller's body, unlike that of a refused delay test, which ends
  // after the status.
  EXPECT_EQ(res.error().Text(), R"(mihomo 返回 400 Bad Request: {"message":"Must be a Selector"})");
}

TEST(Mihomo, SetModeSendsOnlyTheThreeModes) {
  FakeMihomo fake;
  auto m = NewMihomo("", fake.URL(), "");
  // "Rule" and "GLOBAL" differ from valid modes only in case, which pins the comparison as exact.
  for (const char* mode : {"Rule", "tun", "", "GLOBAL"}) {
    SCOPED_TRACE(mode);
    auto res = m->SetMode(Context::Background(), mode);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), std::string("不支持的模式: ") + mode);
  }
  // Has to come before the valid change below, which does send requests.
  EXPECT_TRUE(fake.Requests().empty()) << "nothing may reach the controller";

  auto res = m->SetMode(Context::Background(), "global");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(fake.Mode(), "global");
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  // Index 0 is the change itself; GETs of the refresh it starts can only come after it.
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/configs");
  EXPECT_EQ(reqs[0].body, R"({"mode":"global"})");
}

TEST(Mihomo, DelayTest) {
  FakeMihomo fake;
  fake.SetProxies({
      {"Proxy", "Selector", "HK 01", {"HK 01", "JP 01"}, 0},
      {"a/b", "Selector", "HK 01", {"HK 01"}, 0},
      {"HK 01", "Shadowsocks", "", {}, 120},
      {"JP 01", "Vmess", "", {}, 0},
  });
  MihomoSettings settings;
  // The URL has a query of its own, so the test shows that its '?' and '=' are escaped and stay
  // inside the `url` parameter.
  settings.delayTestURL = "http://check.example/generate_204?a=b";
  auto m = NewMihomo("", fake.URL(), "", settings);

  auto delays = m->TestGroup(Context::Background(), "Proxy");
  ASSERT_TRUE(delays.has_value()) << delays.error().Text();
  // JP 01 has delay 0 in the fake and is absent from the reply; the client passes the map on
  // without filling in missing members.
  EXPECT_EQ(*delays, (std::map<std::string, int64_t>{{"HK 01", 120}}));
  auto slash = m->TestGroup(Context::Background(), "a/b");
  ASSERT_TRUE(slash.has_value()) << slash.error().Text();
  auto reqs = fake.Requests();
  // Exactly two requests: a delay test changes nothing, so it must not start a refresh.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/group/Proxy/delay?timeout=5000&url=http%3A%2F%2Fcheck.example%2Fgenerate_204%3Fa%3Db");
  EXPECT_EQ(reqs[1].Path(), "/group/a%2Fb/delay");

  // Affects only the Proxy group, so Missing still gets the fake's own 404.
  fake.Refuse(504, "/group/Proxy/");
  struct Case {
    const char* group;
    const char* want;
  } refusals[] = {{"Missing", "mihomo 返回 404 Not Found"}, {"Proxy", "mihomo 返回 504 Gateway Timeout"}};
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.group);
    auto res = m->TestGroup(Context::Background(), tc.group);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), tc.want);
  }
}

TEST(Mihomo, WrongSecretIsNotALiveProxy) {
  FakeMihomo fake("right");
  auto m = NewMihomo("", fake.URL(), "wrong");
  MihomoTestPeer::Poll(*m);
  auto [info, ok] = m->Snapshot();
  // One successful fetch would make the summary ok, so false means that all three were refused. It
  // also shows that an error status does not pass as a reply with empty fields.
  EXPECT_FALSE(ok);
  EXPECT_EQ(info.mode, "");
  EXPECT_TRUE(info.groups.empty());
  EXPECT_EQ(fake.Count("GET", "/"), 3) << "mode, groups and connections were all asked for";
}

TEST(Mihomo, FailedFetchesKeepTheLastValues) {
  FakeMihomo fake;
  auto m = NewMihomo("", fake.URL(), "");
  MihomoTestPeer::Poll(*m);
  ASSERT_TRUE(m->Snapshot().second);
  auto before = m->Snapshot().first;
  ASSERT_EQ(before.connections, 2);

  // One refused fetch: the others still refresh, the refused one keeps its old value.
  fake.Refuse(500, "/connections");
  // Differs from the stored count of 2, so a value taken from the refused reply would show up
  // below.
  fake.SetConnections(9, 0, 0);
  fake.SetMode("direct");
  MihomoTestPeer::Poll(*m);
  auto [partial, partialOK] = m->Snapshot();
  EXPECT_TRUE(partialOK);
  EXPECT_EQ(partial.mode, "direct");
  EXPECT_EQ(partial.connections, 2);
  // The totals are stored inside fetchConnections after its status check, so the refusal leaves
  // them alone along with the count.
  EXPECT_EQ(partial.upTotal, before.upTotal);

  // Unreachable: nothing succeeds, so not ok, but the last summary stays.
  fake.Stop();
  // The poll's context is still live, so the failure is recorded and ok turns false. A poll cut
  // short by cancellation would return without touching the summary.
  MihomoTestPeer::Poll(*m);
  auto [after, afterOK] = m->Snapshot();
  EXPECT_FALSE(afterOK);
  // The mode is the one from the second poll, not the first: each successful fetch moves the kept
  // value forward.
  EXPECT_EQ(after.mode, "direct");
  EXPECT_EQ(groupNames(after), groupNames(before));
  EXPECT_FALSE(after.groups.empty());
}

TEST(Mihomo, CancellingEndsASlowRequestPromptly) {
  FakeMihomo fake;
  // Longer than the client's 4-second limit, so without the cancellation the call would end in a
  // timeout instead of an answer.
  fake.SetLatency(5s);
  auto m = NewMihomo("", fake.URL(), "");
  auto cc = WithCancel(Context::Background());
  // Group blocks this thread, so the cancellation has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cc.cancel();
  });
  auto start = Clock::now();
  auto res = m->Group(cc.ctx, "Proxy");
  auto took = Clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrKind::kCanceled)) << res.error().Text();
  EXPECT_LT(took, 2500ms);  // well before the controller's 5 s answer, with room for a busy machine
}

TEST(Mihomo, RunKeepsTrafficRatesFreshAndStopsWithItsOwner) {
  FakeMihomo fake;
  fake.SetTraffic(1500, 2500);
  auto m = NewMihomo("", fake.URL(), "");
  m->Run(Context::Background());  // a context that never ends: only destruction stops the threads
  EXPECT_TRUE(eventually([&] {
    auto [info, ok] = m->Snapshot();
    // `ok` comes from the poll thread and the rates from the traffic thread, so both must have
    // done their work before this holds.
    return ok && info.upBps == 1500 && info.downBps == 2500;
  }));
  fake.SetTraffic(10, 20);
  EXPECT_TRUE(eventually([&] {
    auto info = m->Snapshot().first;
    return info.upBps == 10 && info.downBps == 20;
  })) << "later lines of the same stream update the rates";
  // A single request shows that the new rates came over the stream already open and not from a
  // reconnect.
  EXPECT_EQ(fake.Count("GET", "/traffic"), 1);

  auto start = Clock::now();
  m.reset();
  // Shorter than the 5 seconds between polls, so the destructor must have woken the sleeping poll
  // loop, and it must also have ended a stream that has no time limit.
  EXPECT_LT(Clock::now() - start, 3s);
}

}  // namespace
}  // namespace tarvik::collect
