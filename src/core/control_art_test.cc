// The cover-art route through the route table and the control guard, with a real Desktop on a private
// session bus where a fake MPRIS player publishes the art URL under test, real picture files, and (for
// NetEase players) the cover resolver against loopback NetEase fakes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/base64.h"
#include "core/routes.h"
#include "music/cover.h"
#include "music/image_header.h"
#include "tests/support/dbus_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_music.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/throwaway_cert.h"

namespace tarvik::core {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::PeerCall;
using testing::PeerReply;
using testing::TempDir;

class recorder : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    return true;
  }
  bool Flush() override { return true; }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  const httpd::Headers& header() const { return header_; }

 private:
  httpd::Headers header_;
  int status_ = 0;
  std::string body_;
};

class noBody : public httpd::BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

std::string derOf(const std::string& pem) {
  std::string_view body = pem;
  body.remove_prefix(body.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  return Base64StdDecode(body).value();
}

class ArtRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
    busEnv_.Set(bus_.Address().c_str());
    auto d = desktop::Desktop::New();
    ASSERT_TRUE(d) << d.error().Text();
    desk_ = std::move(*d);

    auto phone = testing::MakeCert("phone");
    conf_.Write("clients/phone.pem", phone.certPEM);
    ::chmod((conf_ / "clients").c_str(), 0700);
    auto store = NewClientStore(conf_.Path());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    phoneDER_ = derOf(phone.certPEM);

    ctl_.desktop = desk_.get();
    ctl_.clients = store_.get();
    ctl_.confDir = conf_.Path();
    ctl_.fails = &fails_;
    handler_ = Handler(srv_, &ctl_);
  }

  // A playing player named `bus` (display name `identity`) whose track has the art URL set by setArt.
  void player(const std::string& bus, const std::string& identity) {
    players_.push_back(std::make_unique<FakePeer>(
        bus_.Address(), std::vector<std::string>{bus}, [this, identity](const PeerCall& c) {
          if (c.member == "GetAll") {
            std::lock_guard lk(mu_);
            GVariantBuilder md;
            g_variant_builder_init(&md, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&md, "{sv}", "xesam:title", g_variant_new_string(title_.c_str()));
            const char* artists[] = {"周杰伦"};
            g_variant_builder_add(&md, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
            g_variant_builder_add(&md, "{sv}", "xesam:album", g_variant_new_string("叶惠美"));
            g_variant_builder_add(&md, "{sv}", "mpris:length", g_variant_new_int64(269'000'000));
            g_variant_builder_add(&md, "{sv}", "mpris:artUrl", g_variant_new_string(art_.c_str()));
            return PeerReply::Value(testing::PlayerProps("Playing", g_variant_builder_end(&md)));
          }
          if (c.member == "Get") return PeerReply::Value(g_variant_new("(v)", g_variant_new_string(identity.c_str())));
          return PeerReply::Value(nullptr);
        }));
    ASSERT_TRUE(players_.back()->Connected());
  }
  void setArt(std::string url, std::string title = "晴天") {
    std::lock_guard lk(mu_);
    art_ = std::move(url);
    title_ = std::move(title);
  }

  recorder get(const std::string& query = "") {
    httpd::Request r;
    r.method = "GET";
    r.path = "/api/ctl/media/art";
    r.rawQuery = query;
    r.remoteAddr = "127.0.0.1:5555";
    r.peerCertDER = phoneDER_;
    r.body = &body_;
    recorder w;
    handler_(w, r);
    return w;
  }

  testing::PrivateBus bus_;
  testing::EnvGuard busEnv_{"DBUS_SESSION_BUS_ADDRESS"};
  std::unique_ptr<desktop::Desktop> desk_;
  std::vector<std::unique_ptr<FakePeer>> players_;
  std::mutex mu_;  // guards art_ and title_, read on GDBus's thread
  std::string art_;
  std::string title_;
  TempDir conf_, files_;
  std::unique_ptr<ClientStore> store_;
  std::string phoneDER_;
  FailTracker fails_;
  MetricsRoutes srv_;
  ControlRoutes ctl_;
  httpd::Handler handler_;
  noBody body_;
  testing::LogCapture log_;
};

TEST_F(ArtRoute, ServesOnlyPictures) {
  player("org.mpris.MediaPlayer2.vlc", "VLC");
  std::string png = testing::MakePNG(64);
  files_.Write("cover.png", png);
  files_.Write("my cover.png", png);
  files_.Write("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n");
  std::string huge = png;
  huge.resize((8 << 20) + 1, '\0');
  files_.Write("huge.png", huge);
  files_.Write("dir/x", "");
  ASSERT_EQ(::mkfifo((files_ / "pipe.png").c_str(), 0600), 0);
  std::string dataPNG = "data:image/png;base64," + Base64StdEncode(png);
  std::string file = "file://" + files_.Path();

  struct Case {
    std::string art;
    int status;
    std::string body;  // exact body
    bool cached;       // "Cache-Control: private, max-age=60"
  } cases[] = {
      {file + "/cover.png", 200, png, true},
      {"FILE://" + files_.Path() + "/my%20cover.png", 200, png, true},
      {file + "/dir/../cover.png", 200, png, true},
      {file + "/id_ed25519", 404, "封面文件不合适\n", false},
      {file + "/huge.png", 404, "封面文件不合适\n", false},
      {file + "/dir", 404, "封面文件不合适\n", false},
      {file + "/pipe.png", 404, "封面文件不合适\n", false},
      {"file:relative/cover.png", 404, "封面文件不合适\n", false},  // no path: the working directory
      {file + "/missing.png", 404, "封面文件读不到\n", false},
      {dataPNG, 200, png, false},
      {"data:image/png;base64,", 200, "", false},
      {"data:abc", 502, "data URL 不合法\n", false},
      {"data:image/png;base64,aGk/Pg", 502, "data URL 解不开\n", false},
      {"https://p1.music.126.net/x.jpg", 422, "封面是远程地址: https://p1.music.126.net/x.jpg\n", false},
      {"file:///a%zz", 502, "封面地址不合法\n", false},
      {"", 404, "没有封面\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.art);
    setArt(c.art);
    recorder w = get();  // a pipe opened for reading the usual way would block here for good
    EXPECT_EQ(w.status(), c.status);
    EXPECT_TRUE(w.body() == c.body) << w.body().substr(0, 80);
    if (c.status == 200) {
      EXPECT_EQ(w.header().Get("Content-Type"), "image/*");
    }
    EXPECT_EQ(w.header().Get("Cache-Control"), c.cached ? "private, max-age=60" : "");
  }
}

TEST_F(ArtRoute, PlayerChoiceAndAbsence) {
  EXPECT_EQ(get().body(), "没有封面\n");  // no player at all
  std::string a = testing::MakePNG(10), b = testing::MakePNG(20);
  files_.Write("a.png", a);
  files_.Write("b.png", b);
  player("org.mpris.MediaPlayer2.other", "Other");
  setArt("file://" + files_ / "a.png");
  EXPECT_EQ(get("player=org.mpris.MediaPlayer2.other").body(), a);
  EXPECT_EQ(get("player=org.mpris.MediaPlayer2.gone").body(), "没有封面\n");

  ctl_.desktop = nullptr;
  recorder w = get();
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "本机没有可用的桌面会话\n");
}

// A NetEase player with a small cover gets the large picture once it resolves, and its own file when the
// resolution fails.
TEST_F(ArtRoute, NeteasePlayersGetTheLargeCover) {
  TempDir scratch, cache;
  testing::FakeMusic fake(testing::FakeCatalog{});
  testing::FakeImageHost images(fake, scratch / "ca.pem");
  Settings settings;
  settings.neteaseAPI = fake.URL();
  images.Apply(settings);
  music::CoverResolver cover(1024, cache.Path(), settings);
  ctl_.cover = &cover;
  player("org.mpris.MediaPlayer2.netease-cloud-music", "NetEase Cloud Music");
  std::string small = testing::MakePNG(300);
  files_.Write("small.png", small);
  setArt("file://" + files_ / "small.png");

  fake.SetCatalog(testing::FakeCatalog{
      {testing::FakeSong{42, "晴天", {"周杰伦"}, "叶惠美", 269'500, images.PicURL("/cover/a.jpg"), "", ""}}, {}});
  recorder w = get();
  EXPECT_EQ(w.status(), 200);
  auto size = music::ImageSize(w.body());
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1024);
  EXPECT_EQ(w.header().Get("Cache-Control"), "private, max-age=60");

  setArt("file://" + files_ / "small.png", "雨天");
  w = get();
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), small);
  EXPECT_EQ(log_.With("[封面] 《雨天》没换成高清: 0 个候选里没有四项全对的").size(), 1u);
}

}  // namespace
}  // namespace tarvik::core
