// tarvik-agent: parses the command line, loads or creates the identity, prints the pairing block, then
// builds every long-lived object, starts the background tasks and serves HTTPS until SIGINT, SIGTERM or
// SIGHUP. Wiring only: the behaviour lives in the folders' libraries. Every thread started here is stopped
// and joined before main returns.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/options.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/xdg.h"
#include "collect/collector.h"
#include "collect/mihomo.h"
#include "core/clients.h"
#include "core/config.h"
#include "core/hub.h"
#include "core/lan.h"
#include "core/pairing.h"
#include "core/penalty.h"
#include "core/prometheus.h"
#include "core/routes.h"
#include "desktop/desktop.h"
#include "desktop/icon_cache.h"
#include "http/server.h"
#include "httpc/engine.h"
#include "music/cover.h"
#include "music/lyrics.h"
#include "music/prefetch.h"
#include "music/queue_cache.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

// Outside services named in the option texts.
constexpr std::string_view kLyricsHost = "lrclib.net";
constexpr std::string_view kNeteaseHost = "music.163.com";

struct Flags {
  std::string addr = ":9099";
  Duration interval = 1s;
  Duration lanInterval = 250ms;
  std::string config;
  std::string advertise;
  bool pair = false;
  bool allIfaces = false;
  int64_t maxConns = 64;
  std::string mihomoConfig = "/etc/mihomo/config.yaml";
  std::string mihomoAPI;
  std::string mihomoSecret;
  bool pairControl = false;
  int64_t coverPx = 1024;
  bool lyrics = true;
  bool ncmQueue = true;
  std::string nvidiaSMI;
  std::vector<std::string> san;
};

// Parses the command line; ends the process with status 0 after -h and 2 after an error.
Flags parseFlags(int argc, char** argv) {
  Flags f;
  f.config = DefaultConfigDir();
  OptionSet fs(argc > 0 ? argv[0] : "tarvik-agent");
  fs.String("addr", &f.addr, "监听地址");
  fs.Dur("interval", &f.interval,
         "非局域网客户端的推送间隔（一个客户端都没有时降到 30 秒空转，见 server 的 idleInterval）");
  fs.Dur("lan-interval", &f.lanInterval,
         "局域网客户端的推送节拍：CPU 每拍一采，内存/磁盘/网络/GPU 每两拍，挂载点/电池/主机信息每八拍。"
         "设成不小于 -interval 即关掉分档");
  fs.String("config", &f.config, "配置目录（token 和自签证书存放处）");
  fs.String("advertise", &f.advertise, "写进配对二维码的地址，形如 home.example.com:9099；留空则自动挑一个内网 IP");
  fs.Bool("pair", &f.pair, "只打印配对信息和二维码，不启动服务");
  fs.Bool("all-ifaces", &f.allIfaces, "上报全部网络接口，包括 veth/docker0 这类容器管道");
  fs.Int("max-conns", &f.maxConns, "并发连接上限；暴露到公网时这是挡住连接洪水的那道闸");
  fs.String("mihomo-config", &f.mihomoConfig, "从这里读 mihomo 的控制口和密钥；置空则不上报 mihomo");
  fs.String("mihomo-api", &f.mihomoAPI, "覆盖 mihomo 控制口，形如 http://127.0.0.1:9090");
  fs.String("mihomo-secret", &f.mihomoSecret, "覆盖 mihomo 控制口密钥");
  fs.Bool("pair-control", &f.pairControl, "开一个 5 分钟的一次性注册窗口，让手机登记控制用的客户端证书");
  fs.Int("cover-px", &f.coverPx, "网易系播放器的封面太小时，去网易公开接口换一张这么大的；置 0 关掉");
  fs.Bool("lyrics", &f.lyrics,
          fmt::format("抓歌词并从 /api/ctl/media/lyrics 下发（会请求 {} 和 {}）；置 false 关掉", kLyricsHost,
                      kNeteaseHost));
  fs.Bool("ncm-queue", &f.ncmQueue, "只读网易云客户端的播放队列，好在切歌**之前**就把下一首备好；置 false 关掉");
  fs.String("nvidia-smi", &f.nvidiaSMI, "仅 Windows build 有效：nvidia-smi 可执行文件路径，留空吃 PATH");
  fs.List("san", &f.san, "额外写进证书的域名或 IP，可重复；仅在首次生成证书时生效");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string msg;
  switch (fs.Parse(args, msg)) {
    case OptionSet::Outcome::kHelp:
      std::cerr << msg;
      std::exit(0);
    case OptionSet::Outcome::kError:
      std::cerr << msg;
      std::exit(2);
    case OptionSet::Outcome::kOk:
      break;
  }
  // The sampling loop needs a positive period, and a server without connection slots serves nobody.
  if (f.interval <= Duration::zero()) {
    std::cerr << fmt::format("invalid value {} for flag -interval: must be positive\n",
                             Quote(FormatDuration(f.interval)))
              << fs.Usage();
    std::exit(2);
  }
  if (f.maxConns < 1) {
    std::cerr << fmt::format("invalid value \"{}\" for flag -max-conns: must be at least 1\n", f.maxConns)
              << fs.Usage();
    std::exit(2);
  }
  return f;
}

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread started after it, and
// ends ctx() when the first of them arrives. Later signals are taken by the same waiter, so they never kill
// the process while the waiter lives. Construct it before any other thread starts.
class SignalWaiter {
 public:
  SignalWaiter() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { loop(); });
  }
  // sigwait cannot be interrupted otherwise: one of the awaited signals, sent to the waiter's thread
  // alone, wakes it to see that it is done.
  ~SignalWaiter() {
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  const Context& ctx() const { return c_.ctx; }

 private:
  void loop() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (done_.load()) return;
      c_.cancel();
    }
  }

  sigset_t set_;
  const CancelableContext c_ = WithCancel(Context::Background());
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away (a closed standard error, a peer) shows up as EPIPE on the write that meets
  // it, never as a signal that ends the agent; a SIGPIPE sent from outside is ignored too.
  signal(SIGPIPE, SIG_IGN);
  Flags f = parseFlags(argc, argv);

  auto loaded = core::LoadOrInit(f.config, f.san);
  if (!loaded) Fatalf("加载配置失败: {}", loaded.error());
  const core::Config& cfg = loaded->cfg;

  if (f.pairControl) {
    if (auto r = core::PrintEnrollment(std::cout, cfg.dir); !r) Fatalf("开注册窗口失败: {}", r.error());
    std::cout.flush();
    return 0;
  }

  auto fingerprint = CertFingerprint(cfg.certPEM);
  if (!fingerprint) Fatalf("读取证书失败: {}", fingerprint.error());
  core::PrintPairing(std::cout, cfg, *fingerprint, f.addr, f.advertise, loaded->firstRun);
  std::cout.flush();
  if (f.pair) return 0;

  auto tls = httpd::NewTLSIdentity(cfg.certPEM, cfg.keyPEM);
  if (!tls) Fatalf("证书和私钥对不上: {}", tls.error());

  const Settings settings;
  SignalWaiter sig;
  const Context& stop = sig.ctx();

  std::shared_ptr<collect::Mihomo> mihomo;
  if (!f.mihomoConfig.empty() || !f.mihomoAPI.empty()) {
    mihomo = collect::NewMihomo(f.mihomoConfig, f.mihomoAPI, f.mihomoSecret,
                                collect::MihomoSettings{settings.delayTestURL});
    // The controller client's libcurl engine is a module loaded with the first client (the clients that
    // NewMihomo made); without it the agent runs and only the proxy figures and routes are missing.
    if (mihomo) {
      if (auto engine = httpc::LoadEngine(); !engine) {
        Logf("mihomo 不可用（{}）", engine.error());
        mihomo.reset();
      }
    }
    if (mihomo) {
      mihomo->Run(stop);
      Log("已接上 mihomo 控制口");
    }
  }

  collect::Options copts;
  copts.allIfaces = f.allIfaces;
  copts.mihomo = mihomo.get();
  copts.nvidiaSMI = f.nvidiaSMI;
  core::Hub hub(collect::New(copts), f.lanInterval, f.interval);
  std::thread hubLoop([&hub, &stop] { hub.Run(stop); });

  // Scrapes sample through a sampler of their own, so they never move the hub's baselines or cadence.
  collect::TotalsOptions topts;
  topts.roots = copts.roots;
  topts.allIfaces = f.allIfaces;
  core::Exporter exporter(
      core::AgentScrapes(std::make_shared<collect::TotalsSampler>(topts), &hub, mihomo.get()));

  auto clients = core::NewClientStore(cfg.dir);
  if (!clients) Fatalf("加载客户端证书失败: {}", clients.error());
  core::FailTracker fails;

  // Desktop features need the user's session bus; without one the agent runs and their routes say so.
  std::unique_ptr<desktop::Desktop> desk;
  if (auto d = desktop::Desktop::New(); !d) {
    Logf("桌面控制不可用（{}），媒体和 dock 这两页会是空的", d.error());
  } else {
    desk = std::move(*d);
    Log("已接上桌面会话总线");
  }
  // Large covers for NetEase players: only with the players' desktop and a cover size.
  std::unique_ptr<music::CoverResolver> cover;
  if (desk && f.coverPx > 0) cover = music::NewCoverResolver(f.coverPx, settings);
  // Lyrics for the players' tracks: only with the players' desktop and the option on.
  std::unique_ptr<music::LyricsFetcher> lyrics;
  if (desk && f.lyrics) lyrics = music::NewLyricsFetcher(settings, stop);
  // On each track change, covers and lyrics of the new track and the queue's next ones go into the caches
  // before the phone asks; the NetEase client's play queue names the next tracks.
  std::unique_ptr<music::QueueCache> queue;
  std::unique_ptr<music::MediaWatcher> watcher;
  if (desk && (cover || lyrics)) {
    if (f.ncmQueue) queue = std::make_unique<music::QueueCache>();
    watcher = std::make_unique<music::MediaWatcher>(desk.get(), cover.get(), lyrics.get(), queue.get());
  }
  std::thread watcherLoop([&watcher, &stop] {
    if (watcher) watcher->Run(stop);
  });

  core::MetricsRoutes server;
  server.hub = &hub;
  server.token = cfg.token;
  server.fails = &fails;
  server.port = core::PortOf(f.addr);
  server.subnets = core::SubnetWatch::New(server.net);
  server.exporter = &exporter;
  core::ControlRoutes control;
  control.mihomo = mihomo;
  control.clients = clients->get();
  control.confDir = cfg.dir;
  control.fails = &fails;
  control.desktop = desk.get();
  // Icons are served only with a desktop session, from the cache in the configuration directory.
  if (desk) control.icons = desktop::NewIconCache(cfg.dir);
  control.cover = cover.get();
  control.lyrics = lyrics.get();

  httpd::ServerOptions sopts;
  sopts.handler = core::Handler(server, &control);
  sopts.runsInline = [&server](const httpd::Request& r) { return core::RunsInline(server, r); };
  sopts.tls = *tls;
  sopts.maxConns = static_cast<int>(std::min<int64_t>(f.maxConns, 1 << 20));
  // One address may hold half of the connections, so a flood from one place never locks everyone out.
  sopts.maxConnsPerPeer = std::max(1, sopts.maxConns / 2);
  httpd::Server srv(std::move(sopts));

  std::atomic<int> stuck{0};
  std::thread shutdown([&srv, &stop, &stuck] {
    stop.Wait();
    stuck = srv.Shutdown(3s);
  });

  if (auto r = srv.Listen(f.addr); !r) Fatalf("监听失败: {}", r.error());
  if (hub.FastEnabled()) {
    Logf("推送节奏：局域网 {} 一帧，远端 {} 一帧", FormatDuration(f.lanInterval), FormatDuration(f.interval));
  } else {
    Logf("推送节奏：一律 {} 一帧（快档已关）", FormatDuration(f.interval));
  }
  Logf("监听 https://{}（并发连接上限 {}，已登记控制设备 {} 台）", f.addr, f.maxConns, (*clients)->Count());

  if (auto r = srv.Serve(); !r) Fatalf("服务退出: {}", r.error());
  // Requests in flight got their grace period and were then cancelled, and the server waited a little more
  // for their handlers. One that never returns would use the objects below after they are gone, so then
  // the process ends at once, as a fatal error would, but with the status of a normal stop.
  shutdown.join();
  if (stuck.load() > 0) std::_Exit(0);
  hubLoop.join();
  watcherLoop.join();
  if (desk) (void)desk->Close();
  return 0;
}
