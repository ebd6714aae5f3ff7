// The exposition writer and the agent's families (golden output in both formats, escaping, names, values,
// format negotiation), the sharing of one sample between concurrent scrapes, and promtool's verdict on
// what the writer produces.
#include "core/prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tarvik::core {
namespace {

using namespace std::chrono_literals;
using Kind = Exposition::Kind;

// Paths are relative to TARVIK_SOURCE_DIR, or to the working directory when it is unset, so
// without the variable the golden files are found only when the tests start in the source root.
std::string sourcePath(const std::string& rel) {
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/" + rel;
}

// Compares `got` with src/core/testdata/<name>; TARVIK_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& name, const std::string& got) {
  std::string path = sourcePath("src/core/testdata/" + name);
  const char* update = std::getenv("TARVIK_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites; "0" or an empty value still compares. The rewrite returns
  // without comparing, so such a run accepts any output and the changed file must be read before
  // it is kept.
  if (update != nullptr && std::string_view(update) == "1") {
    // Binary mode keeps the bytes as produced, which matters because the comparison is exact down
    // to the line ends.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
    return;
  }
  EXPECT_EQ(got, testing::ReadFileText(path)) << "golden " << name << " (TARVIK_UPDATE_GOLDEN=1 rewrites it)";
}

// A laptop with a discrete and an integrated GPU, Mihomo running, and some awkward texts.
Scrape fixedScrape() {
  Scrape s;
  collect::Totals& t = s.totals;
  t.stat.bootTime = 1700300000;
  // The ids skip from 0 to 2 and the second CPU lacks its last four values, so the golden files
  // pin that ids come from the data, not from the position, and how absent values are handled.
  t.stat.cpus.push_back({"0", {601.5, 3.01, 152.01, 10028.4, 8.12, 0, 12.04, 0}});
  t.stat.cpus.push_back({"2", {1, 2, 3, 4, std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
  t.mem = {{"MemTotal", 32890318848, true},
           {"Active_anon", 102400, true},
           {"HugePages_Total", 0, false},
           {"Odd-Key", 5, false},
           {"MemTotal", 1, true}};  // a repeated line: the family appears once, with the first value
  // The second mount point holds a double quote, a backslash and a line feed, so one label value
  // needs all three escapes.
  t.filesystems = {
      {"/dev/nvme0n1p2", "btrfs", "/", 1024000000000, 409600000000, 368640000000},
      {"/dev/sda1", "ntfs3", "/media/alex/My \"Passport\"\\2\nnd", 1000203091968, 819200000000, 8192}};
  t.disks = {{"nvme0n1", 6298542080, 16920735744}, {"sda", 536870912, 4194304}};
  t.net = {{"wg0", {48120311, 12044120}}, {"wlp1s0", {2840118934, 301244871}}};
  t.load = std::array<double, 3>{0.52, 0.58, 0.59};
  // Covers a chip with and without a name, a sensor with and without a label, and a negative
  // reading.
  t.hwmon = {{"pci0000:00_0000:00:18_3", "k10temp", {{"temp1", 52.125, "Tctl"}, {"temp3", 48, std::nullopt}}},
             {"hwmon7", std::nullopt, {{"temp1", -5, std::nullopt}}}};
  // The two supplies complement each other: AC has only the first optional value and BAT0 only the
  // other four, so each is seen both present and absent.
  t.power = {
      {"AC", {{"type", "Mains"}}, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"BAT0",
       {{"manufacturer", "SMP"}, {"status", "Charging"}, {"technology", "Li-poly"}, {"type", "Battery"}},
       std::nullopt,
       76,
       38,
       50,
       9.5}};
  t.uname = {"Linux",  "thinkpad", "6.1.0-13-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)",
             "x86_64", "(none)"};
  // The second GPU has a first value of 0 and nothing after it: a zero is a reading and must stay
  // distinct from an absent value.
  t.gpu = {{"AMD Radeon 680M", "amdgpu", 12.5, 3, 2200, 2400, 47, 1073741824, 4294967296},
           {"Intel UHD Graphics", "i915", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, std::nullopt}};
  collect::MihomoInfo m;
  m.mode = "rule";
  m.groups = {{"Proxy", "Selector", "HK 01", 3}, {"节点选择", "Selector", "🇯🇵 \"JP\" 01", 2}};
  m.connections = 12;
  m.upBps = 1024.5;
  m.downBps = 2048;
  m.upTotal = 1000000;
  m.downTotal = 2000000;
  s.mihomo = Scrape::MihomoState{true, m};
  s.phones = Hub::Subscribers{1, 2};
  return s;
}

TEST(PrometheusEncode, GoldenText) {
  expectGolden("scrape.golden.txt", EncodeScrape(fixedScrape(), ExpositionFormat::kText));
}

TEST(PrometheusEncode, GoldenOpenMetrics) {
  expectGolden("scrape.golden.om", EncodeScrape(fixedScrape(), ExpositionFormat::kOpenMetrics));
}

// Without a good poll the summary is old, so only the controller's state is reported; a mode the agent does
// not know is still shown.
TEST(PrometheusEncode, MihomoStates) {
  Scrape s;
  // The full summary is passed along with `up` false, so the missing mode and group families below
  // are due to the flag and not to empty data.
  s.mihomo = Scrape::MihomoState{false, fixedScrape().mihomo->info};
  std::string down = EncodeScrape(s, ExpositionFormat::kText);
  // The leading line feed ties the match to a sample line; in the HELP and TYPE lines the name
  // follows a space. The two searches after it have no such anchor, so they rule out headers as
  // well.
  EXPECT_NE(down.find("\ntarvik_mihomo_up 0\n"), std::string::npos) << down;
  EXPECT_EQ(down.find("tarvik_mihomo_mode"), std::string::npos) << down;
  EXPECT_EQ(down.find("tarvik_mihomo_group"), std::string::npos) << down;

  s.mihomo->up = true;
  s.mihomo->info.mode = "script";
  std::string odd = EncodeScrape(s, ExpositionFormat::kText);
  // One string across four lines pins the order too: the three known modes at 0 first, then the
  // unknown one at 1.
  EXPECT_NE(odd.find("tarvik_mihomo_mode{mode=\"rule\"} 0\ntarvik_mihomo_mode{mode=\"global\"} 0\n"
                     "tarvik_mihomo_mode{mode=\"direct\"} 0\ntarvik_mihomo_mode{mode=\"script\"} 1\n"),
            std::string::npos)
      << odd;

  // No controller configured differs from one that is down: not even `tarvik_mihomo_up 0` is
  // written.
  EXPECT_EQ(EncodeScrape(Scrape{}, ExpositionFormat::kText).find("tarvik_mihomo"), std::string::npos);
}

// One sample line for a label value.
std::string lineFor(std::string_view value) {
  Exposition e(ExpositionFormat::kText);
  e.Family("m", Kind::kGauge, "h");
  e.Sample({{"l", value}}, 1.0);
  std::string out = std::move(e).Finish();
  // The header lines start with '#', so the last "\nm" begins the sample, and the + 1 skips the
  // line feed. If nothing matches, npos + 1 wraps to 0 and the whole output is returned, which
  // then shows in the failure message.
  return out.substr(out.rfind("\nm") + 1);
}

TEST(PrometheusExposition, LabelValueEscaping) {
  struct tc {
    const char* name;
    std::string value;
    std::string line;
  };
  // A real line feed becomes backslash and n, while the two characters backslash and n become two
  // backslashes and n, so a reader can tell them apart. The "\xff" literal is split before "b"
  // because b is a hex digit and would be read as part of the escape.
  const tc cases[] = {
      {"plain", "eth0", "m{l=\"eth0\"} 1\n"},
      {"backslash", "C:\\temp", "m{l=\"C:\\\\temp\"} 1\n"},
      {"double quote", "My \"Passport\"", "m{l=\"My \\\"Passport\\\"\"} 1\n"},
      {"line feed", "a\nb", "m{l=\"a\\nb\"} 1\n"},
      {"escape-like text stays text", "\\n", "m{l=\"\\\\n\"} 1\n"},
      {"carriage return and tab as they are", "a\rb\tc", "m{l=\"a\rb\tc\"} 1\n"},
      {"UTF-8 as it is", "节点 🇯🇵", "m{l=\"节点 🇯🇵\"} 1\n"},
      {"invalid UTF-8 replaced",
       "a\xff"
       "b",
       "m{l=\"a\xEF\xBF\xBD"
       "b\"} 1\n"},
      {"empty", "", "m{l=\"\"} 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineFor(c.value), c.line);
  }
}

TEST(PrometheusExposition, NamesAndValues) {
  struct tc {
    std::string name;
    double value;
    std::string line;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Names cover each repair: a bad byte replaced, a digit prefixed, an empty name turned into "_".
  // Among the values, -0.0 keeps its sign, and 1.0 / 3 stops at 16 digits because those already
  // read back to the same double.
  const tc cases[] = {
      {"node_load1", 0.52, "node_load1 0.52\n"},
      {"ns:with_colon", 1e21, "ns:with_colon 1e+21\n"},
      {"node_memory_Odd-Key(x)", 1e-7, "node_memory_Odd_Key_x_ 1e-7\n"},
      {"1st", -0.0, "_1st -0\n"},
      {"", 12.5, "_ 12.5\n"},
      {"nan", std::nan(""), "nan NaN\n"},
      {"pinf", inf, "pinf +Inf\n"},
      {"ninf", -inf, "ninf -Inf\n"},
      {"third", 1.0 / 3, "third 0.3333333333333333\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exposition e(ExpositionFormat::kText);
    e.Family(c.name, Kind::kGauge, "h");
    e.Sample({}, c.value);
    std::string out = std::move(e).Finish();
    EXPECT_TRUE(out.ends_with("\n" + c.line)) << out;
  }
  Exposition e(ExpositionFormat::kText);
  e.Family("big", Kind::kGauge, "h");
  // The largest uint64_t has no exact double; passing through one would round it to 2^64. The
  // exact digits expected below prove that integers are written as integers.
  e.Sample({{"bad-label", "x"}}, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(std::move(e).Finish().ends_with("\nbig{bad_label=\"x\"} 18446744073709551615\n"));
}

// Families appear once each, with their samples together and no repeated series; a family without samples
// leaves nothing; counters and info families are named per format; HELP text is escaped per format.
TEST(PrometheusExposition, FamilyRules) {
  // Both formats get the same calls, so the two expected texts differ only by format.
  auto write = [](ExpositionFormat f) {
    Exposition e(f);
    e.Family("empty", Kind::kGauge, "never written");
    e.Family("c_bytes", Kind::kCounter, "back\\slash \"quoted\"\nsecond line");
    // The explicit type selects the integer overload; a plain 1 is an int, which converts equally
    // well to double and uint64_t and would be ambiguous.
    e.Sample({{"d", "a"}}, uint64_t{1});
    e.Sample({{"d", "b"}}, uint64_t{2});
    // Repeats the labels of the first sample, so the 3 is dropped and the series keeps its 1.
    e.Sample({{"d", "a"}}, uint64_t{3});
    e.Family("i", Kind::kInfo, "info");
    e.Sample({{"v", "1"}}, 1.0);
    // The name was used two families earlier, so neither the new help text nor the sample with 4
    // may appear.
    e.Family("c_bytes", Kind::kCounter, "again");
    e.Sample({{"d", "c"}}, uint64_t{4});
    return std::move(e).Finish();
  };
  EXPECT_EQ(write(ExpositionFormat::kText),
            "# HELP c_bytes_total back\\\\slash \"quoted\"\\nsecond line\n"
            "# TYPE c_bytes_total counter\n"
            "c_bytes_total{d=\"a\"} 1\n"
            "c_bytes_total{d=\"b\"} 2\n"
            "# HELP i_info info\n"
            "# TYPE i_info gauge\n"
            "i_info{v=\"1\"} 1\n");
  // Here HELP and TYPE carry the base name and only the samples have the suffix; double quotes in
  // HELP are escaped as well, unlike in the text format.
  EXPECT_EQ(write(ExpositionFormat::kOpenMetrics),
            "# HELP c_bytes back\\\\slash \\\"quoted\\\"\\nsecond line\n"
            "# TYPE c_bytes counter\n"
            "c_bytes_total{d=\"a\"} 1\n"
            "c_bytes_total{d=\"b\"} 2\n"
            "# HELP i info\n"
            "# TYPE i info\n"
            "i_info{v=\"1\"} 1\n"
            "# EOF\n");
}

TEST(PrometheusNegotiate, AcceptHeaders) {
  struct tc {
    const char* accept;
    ExpositionFormat want;
  };
  const auto om = ExpositionFormat::kOpenMetrics, text = ExpositionFormat::kText;
  const tc cases[] = {
      // What Prometheus 2.x sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       om},
      {"application/openmetrics-text", om},
      {"Application/OpenMetrics-Text; Version=\"1.0.0\"", om},
      {"text/plain;q=0.2, application/openmetrics-text;version=1.0.0;q=0.3", om},
      {"", text},
      {"*/*", text},
      {"text/plain;version=0.0.4", text},
      {"application/openmetrics-text;version=0.0.1", text},
      {"application/openmetrics-text;version=1.0.0;q=0", text},
      {"application/openmetrics-text;q=0.5, text/plain", text},
      {"text/plain, application/openmetrics-text", text},  // equal quality: the first wins
      {"application/json", text},
      {";;,,;q=", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(NegotiateFormat(c.accept), c.want);
  }
}

// A sampler that blocks until released and counts its calls.
struct heldSampler {
  // Guards the fields below while threads run. The tests touch `throwNext` before starting a
  // thread and `calls` after joining them, so they need no lock there.
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once released, so later calls return without blocking.
  bool open = false;
  int calls = 0;
  bool throwNext = false;

  Exporter::TakeFn fn() {
    return [this] {
      std::unique_lock lk(mu);
      int n = ++calls;
      // The variable serves both waitCalls() and the blocked sampler, so waking a single waiter
      // could wake the wrong one. The wait below gives up `mu`, which lets waitCalls() and
      // release() in.
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      if (throwNext) {
        throwNext = false;
        throw std::runtime_error("sampler broke");
      }
      Scrape s;
      // The call's number travels in the boot time, so a test can tell which sample it received.
      s.totals.stat.bootTime = n;
      return s;
    };
  }
  void waitCalls(int n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return calls >= n; }));
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

void waitWaiting(Exporter& e, size_t n) {
  // Exporter gives no signal when a caller starts to wait, so this polls. The sampler must still
  // be held, or the count could fall again before the final check, which also fails when more than
  // `n` are waiting.
  auto until = Clock::now() + 10s;
  while (e.Waiting() < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(e.Waiting(), n);
}

TEST(PrometheusExporter, ConcurrentScrapesShareOneSample) {
  heldSampler held;
  Exporter e(held.fn());
  std::shared_ptr<const Scrape> got[3];
  std::thread first([&] { got[0] = e.Sample(); });
  held.waitCalls(1);
  std::thread second([&] { got[1] = e.Sample(); }), third([&] { got[2] = e.Sample(); });
  // Both must be waiting before the release: a thread that arrived after the sample landed would
  // take one of its own, and the call count would be 2.
  waitWaiting(e, 2);
  held.release();
  first.join();
  second.join();
  third.join();
  ASSERT_TRUE(got[0]);
  // Compares pointers: the callers must hold the same object, not equal copies.
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], got[0]);
  EXPECT_EQ(held.calls, 1);
  // A scrape after the shared one lands takes a sample of its own.
  auto later = e.Sample();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->totals.stat.bootTime, 2);
  EXPECT_EQ(e.Waiting(), 0u);
}

TEST(PrometheusExporter, ASamplerThatThrowsReleasesItsWaiters) {
  heldSampler held;
  held.throwNext = true;
  Exporter e(held.fn());
  std::shared_ptr<const Scrape> first, second;
  std::thread a([&] { first = e.Sample(); });
  held.waitCalls(1);
  std::thread b([&] { second = e.Sample(); });
  waitWaiting(e, 1);
  held.release();
  a.join();
  b.join();
  // The exception must end inside Sample(), for the thread that took the sample as well; leaving a
  // thread function, it would terminate the process.
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  // The failed flight must be gone by now, or this call would join it instead of sampling anew.
  auto next = e.Sample();
  ASSERT_TRUE(next);
  // One failed call and one good one: the waiter got null and did not retry by itself.
  EXPECT_EQ(held.calls, 2);
}

// promtool's lint flags node_exporter's own memory names (MemTotal_bytes and the like) as camel case;
// those names are kept on purpose, so that note is the only thing it may say.
void expectPromtoolClean(const std::string& text) {
  testing::TempDir dir;
  dir.Write("metrics.txt", text);
  auto r = testing::RunProcess({"promtool", "check", "metrics"}, 20s, dir / "metrics.txt");
  // promtool exits with 3 when the text parses but lint has remarks, which are checked line by
  // line below; any other non-zero status fails at once.
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 3) << "promtool exit " << r.exitCode << ": " << r.output;
  std::istringstream lines(r.output);
  static const std::regex kCamelNote(
      R"(node_memory_\w+ metric names should be written in 'snake_case' not 'camelCase')");
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      EXPECT_TRUE(std::regex_match(line, kCamelNote)) << line;
    }
  }
}

TEST(PrometheusPromtool, AcceptsTheFixedScrape) {
  expectPromtoolClean(EncodeScrape(fixedScrape(), ExpositionFormat::kText));
}

TEST(PrometheusPromtool, AcceptsAScrapeOfThisMachine) {
  Exporter e(
      AgentScrapes(std::make_shared<collect::TotalsSampler>(collect::TotalsOptions{}), nullptr, nullptr));
  auto s = e.Sample();
  ASSERT_TRUE(s);
  // Without this, a sampler that read nothing would give promtool a nearly empty text to accept.
  ASSERT_FALSE(s->totals.stat.cpus.empty());
  expectPromtoolClean(EncodeScrape(*s, ExpositionFormat::kText));
}

}  // namespace
}  // namespace tarvik::core
