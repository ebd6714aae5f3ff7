/*
 * Pins the exact JSON text of a Metrics record, once with defaults and once with most members set.
 * Whole strings are compared, so a moved or renamed key or a changed number format fails just as a
 * wrong value does. The full record is built first, then both rows go through mustMarshal.
 */
#include "collect/metrics.h"

#include <gtest/gtest.h>

namespace tarvik::collect {
namespace {

// An error is recorded as a test failure and gives empty text, so the remaining rows still run.
// ASSERT_TRUE would not compile here, since it needs a function returning void.
std::string mustMarshal(const auto& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : "";
}

TEST(JsonWrite, MetricsKeyOrder) {
  Metrics m;
  m.ts = 1700000000123;
  m.intervalMs = 1000;
  m.host = {"box", "6.1.0", "Debian 12", 3600, {0.5, 1.25, 2}, 312};
  m.cpu = {"Ryzen <5>", 12.5, {10, 15}, {3400.5}, 45.0};
  m.mem = {16, 8, 7, 2, 4, 1};
  m.disk = {{MountInfo{"/", "/dev/sda1", "ext4", 100, 40}}, 1024, 0};
  m.net = {"eth0", {IfaceIO{"eth0", 1.5, 0.25, 100, 200}}};
  // Sets an unset secsLeft beside a healthPct of 0: the first must vanish and the second must
  // stay.
  m.batt = BattInfo{80, "Discharging", false, 7.5, std::nullopt, 0};
  GPUInfo gpu;
  gpu.name = "amdgpu";
  gpu.driver = "amdgpu";
  gpu.busyPct = 0;
  gpu.memTotal = 1073741824;
  m.gpu = {gpu};
  // The check mark is expected as plain UTF-8, not as an escape.
  m.mihomo = MihomoInfo{"rule", {ProxyGroup{"Proxy", "Selector", "HK ✓", 3}}, 7, 1.5, 0, 10, 20};
  struct Case {
    const char* name;
    Metrics v;
    const char* want;
  } cases[] = {
      {"empty", Metrics{},
       R"({"ts":0,"host":{"name":"","kernel":"","uptime":0,"load":[0,0,0],"procs":0},)"
       R"("cpu":{"model":"","usage":0,"cores":null},)"
       R"("mem":{"total":0,"used":0,"avail":0,"cached":0,"swapTotal":0,"swapUsed":0},)"
       R"("disk":{"mounts":null,"readBps":0,"writeBps":0},"net":{"ifaces":null}})"},
      {"full", m,
       R"({"ts":1700000000123,"intervalMs":1000,)"
       R"("host":{"name":"box","kernel":"6.1.0","distro":"Debian 12","uptime":3600,"load":[0.5,1.25,2],"procs":312},)"
       R"("cpu":{"model":"Ryzen \u003c5\u003e","usage":12.5,"cores":[10,15],"freq":[3400.5],"temp":45},)"
       R"("mem":{"total":16,"used":8,"avail":7,"cached":2,"swapTotal":4,"swapUsed":1},)"
       R"("disk":{"mounts":[{"path":"/","dev":"/dev/sda1","fs":"ext4","total":100,"used":40}],"readBps":1024,"writeBps":0},)"
       R"("net":{"primary":"eth0","ifaces":[{"name":"eth0","rxBps":1.5,"txBps":0.25,"rxTotal":100,"txTotal":200}]},)"
       R"("batt":{"pct":80,"status":"Discharging","ac":false,"powerW":7.5,"healthPct":0},)"
       R"("gpu":[{"name":"amdgpu","driver":"amdgpu","busyPct":0,"memTotal":1073741824}],)"
       R"("mihomo":{"mode":"rule","groups":[{"name":"Proxy","type":"Selector","now":"HK ✓","n":3}],)"
       R"("conns":7,"upBps":1.5,"downBps":0,"upTotal":10,"downTotal":20}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mustMarshal(c.v), c.want);
  }
}

}  // namespace
}  // namespace tarvik::collect
