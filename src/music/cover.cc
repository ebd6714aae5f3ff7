#include "music/cover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/crypto.h"
#include "base/escape.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/xdg.h"
#include "music/image_header.h"

namespace tarvik::music {
namespace {

using namespace std::chrono_literals;

constexpr Duration kClientLimit = 10s;
constexpr auto kMissFresh = 6h;
constexpr size_t kMaxJSONBytes = 4 << 20;
constexpr size_t kKeepEntries = 200;
// An own cover this large (shorter side, pixels) is good enough as it is.
constexpr int64_t kGoodEnough = 400;
// The longest length difference between the track and a search result that still counts as the same.
constexpr int64_t kLengthSlackMs = 2000;
// The NetEase web API answers browsers; it gets what a desktop Chrome sends.
constexpr std::string_view kBrowserUA =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

struct SearchResult {
  std::vector<NeteaseSong> songs;
};
constexpr auto JsonFields(const SearchResult*) { return std::tuple{json::F("songs", &SearchResult::songs)}; }
struct SearchReply {
  SearchResult result;
};
constexpr auto JsonFields(const SearchReply*) { return std::tuple{json::F("result", &SearchReply::result)}; }
struct DetailReply {
  std::vector<NeteaseSong> songs;
};
constexpr auto JsonFields(const DetailReply*) { return std::tuple{json::F("songs", &DetailReply::songs)}; }

std::string trimSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

httpc::ClientOptions clientOptions(const Settings& settings) {
  httpc::ClientOptions o;
  o.timeout = kClientLimit;
  o.caFile = settings.caFile;
  o.resolve = settings.resolve;
  return o;
}

// size > 0 of a regular file (links followed).
bool hasContent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A failure marker counts while it is younger than 6 hours by the wall clock; one dated in the future
// counts as fresh.
bool freshMiss(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto mod = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mod < kMissFresh;
}

// Writes `data` to a new ".dl-<random>" file in `dir` and renames it to `dest`; the temporary file is
// gone afterwards whatever happens.
Result<void> placeDownload(const std::string& dir, const std::string& dest, std::string_view data) {
  auto rnd = RandomBytes(8);
  if (!rnd) return rnd.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tmp = dir + "/.dl-";
  for (char c : *rnd) {
    tmp.push_back(kHex[uint8_t(c) >> 4]);
    tmp.push_back(kHex[uint8_t(c) & 15]);
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  struct removeTemp {
    const std::string& path;
    bool armed = true;
    ~removeTemp() {
      if (armed) ::unlink(path.c_str());
    }
  } guard{tmp};
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return ErrnoError("write", tmp, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return ErrnoError("close", tmp, errno);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return ErrnoError("rename", tmp, errno);
  guard.armed = false;
  return Ok();
}

}  // namespace

CoverResolver::CoverResolver(int64_t size, std::string dir, const Settings& settings)
    : size_(size),
      dir_(std::move(dir)),
      api_(trimSlash(settings.neteaseAPI)),
      site_(settings.neteaseSite),
      imageHost_(settings.neteaseImageHost),
      client_(clientOptions(settings)) {}

std::unique_ptr<CoverResolver> NewCoverResolver(int64_t size, const Settings& settings) {
  std::string base = CacheHome();
  if (base.empty()) {
    Logf("[封面] 找不到缓存目录，高清封面关闭: {}", NoCacheHomeReason());
    return nullptr;
  }
  std::string dir = JoinPath({base, "tarvik", "cover"});
  if (auto r = MakePrivateDirs(dir); !r) {
    Logf("[封面] 建不了缓存目录，高清封面关闭: {}", r.error());
    return nullptr;
  }
  return std::make_unique<CoverResolver>(size, std::move(dir), settings);
}

bool LooksLikeNetease(std::string_view playerName, std::string_view busName) {
  std::string joined = ToLowerUnicode(std::string(playerName) + " " + std::string(busName));
  return joined.find("netease") != std::string::npos || joined.find("cloudmusic") != std::string::npos;
}

std::string CoverKey(const desktop::Media& media) {
  return MediaKey(media.title, media.artist, media.album, media.lengthMs);
}

bool CoverWorthIt(int64_t got, int64_t had) {
  if (had > 0) return got >= (had * 3) / 2;
  return got >= 200;
}

std::set<std::string> ArtistTokens(std::string_view artist) {
  static constexpr std::string_view kSeparators[] = {"、", "/", ",", ";", "&", "+", "·"};
  std::set<std::string> out;
  if (std::string whole = Norm(artist); !whole.empty()) out.insert(std::move(whole));
  size_t start = 0;
  auto take = [&](size_t end) {
    if (std::string f = Norm(artist.substr(start, end - start)); !f.empty()) out.insert(std::move(f));
  };
  for (size_t i = 0; i < artist.size();) {
    size_t sepLen = 0;
    for (std::string_view sep : kSeparators) {
      if (artist.substr(i).starts_with(sep)) {
        sepLen = sep.size();
        break;
      }
    }
    if (sepLen == 0) {
      ++i;
      continue;
    }
    take(i);
    i += sepLen;
    start = i;
  }
  take(artist.size());
  return out;
}

bool ArtistOverlap(std::string_view artist, const NeteaseSong& song) {
  std::set<std::string> tokens = ArtistTokens(artist);
  if (tokens.empty()) return true;
  for (const auto& a : song.artists) {
    for (const auto& t : ArtistTokens(a.name)) {
      if (tokens.contains(t)) return true;
    }
  }
  return false;
}

bool SongMatches(const desktop::Media& media, const NeteaseSong& song) {
  if (Norm(song.name) != Norm(media.title)) return false;
  int64_t diff = song.duration - media.lengthMs;
  if (diff > kLengthSlackMs || diff < -kLengthSlackMs) return false;
  if (!media.album.empty() && Norm(song.album.name) != Norm(media.album)) return false;
  if (!media.artist.empty() && !ArtistOverlap(media.artist, song)) return false;
  return true;
}

bool CoverResolver::acquire(const Context& ctx) {
  // The cancellation wakes the wait; it takes the lock so that the wake-up cannot fall between the
  // waiter's check and its wait.
  CancelRegistration reg = ctx.OnCancel([this] {
    MutexLock lk(mu_);
    idle_.NotifyAll();
  });
  MutexLock lk(mu_);
  while (busy_) {
    if (ctx.Done()) return false;
    idle_.Wait(mu_);
  }
  if (ctx.Done()) return false;
  busy_ = true;
  return true;
}

void CoverResolver::release() {
  {
    MutexLock lk(mu_);
    busy_ = false;
  }
  idle_.NotifyAll();
}

void CoverResolver::Prune() { PruneDir(dir_, kKeepEntries); }

std::optional<std::string> CoverResolver::ResolveHinted(const Context& ctx, const desktop::Media& media,
                                                        const std::string& artPath, const NcmHint& hint) {
  if (media.title.empty() || !LooksLikeNetease(media.playerName, media.player)) return std::nullopt;
  int64_t had = ImageShortSide(artPath);
  if (had >= kGoodEnough) return std::nullopt;
  std::string key = CoverKey(media);
  std::string img = dir_ + "/" + key + ".img";
  std::string miss = dir_ + "/" + key + ".miss";

  // A picture in the cache is whole (it is renamed into place), so a hit needs no turn: a cached cover is
  // served at once even while another track's resolution holds the turn for its network transfers.
  if (hasContent(img)) return img;
  if (!acquire(ctx)) return std::nullopt;
  struct turn {
    CoverResolver* r;
    ~turn() { r->release(); }
  } held{this};

  if (hasContent(img)) return img;
  if (freshMiss(miss)) return std::nullopt;

  if (!hint.picURL.empty()) {
    auto r = download(ctx, hint.picURL, img, had);
    if (r) {
      Logf("[封面] 《{}》按提示直接换成高清图", media.title);
      Prune();
      return img;
    }
    Logf("[封面] 《{}》提示里的封面没用上，退回搜索: {}", media.title, r.error());
  }

  Result<void> res;
  if (auto address = lookup(ctx, media); !address) {
    res = address.error();
  } else {
    res = download(ctx, *address, img, had);
  }
  if (res) {
    Logf("[封面] 《{}》已换成高清图", media.title);
    Prune();
    return img;
  }
  Logf("[封面] 《{}》没换成高清: {}", media.title, res.error());
  // A caller that went away (a phone closing the request, shutdown) says nothing about the track: no
  // marker then, so the next request tries again.
  if (!ctx.Done()) (void)WriteSecret(miss, "");
  return std::nullopt;
}

template <class T>
Result<void> CoverResolver::getJSON(const Context& ctx, const std::string& address, T& out) {
  httpc::Request req;
  req.url = address;
  req.headers = {{"Referer", site_}, {"User-Agent", std::string(kBrowserUA)}};
  req.bodyLimit = kMaxJSONBytes;
  auto resp = client_.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error(fmt::format("HTTP {}", resp->status));
  return json::UnmarshalFirst(resp->body, out);
}

Result<std::string> CoverResolver::lookup(const Context& ctx, const desktop::Media& media) {
  if (media.lengthMs <= 0) return Error("MPRIS 没给时长，不敢认歌");
  SearchReply found;
  std::string search = api_ + "/api/search/get?" +
                       FormEncode({{"s", media.title + " " + media.artist}, {"type", "1"}, {"limit", "10"}});
  if (auto r = getJSON(ctx, search, found); !r) return r.error().Wrap("搜索");
  const auto& songs = found.result.songs;
  const NeteaseSong* hit = nullptr;
  for (const auto& s : songs) {
    if (SongMatches(media, s)) {
      hit = &s;
      break;
    }
  }
  if (hit == nullptr || hit->id == 0) return Error(fmt::format("{} 个候选里没有四项全对的", songs.size()));

  DetailReply detail;
  std::string address = api_ + "/api/song/detail?" + FormEncode({{"ids", fmt::format("[{}]", hit->id)}});
  if (auto r = getJSON(ctx, address, detail); !r) return r.error().Wrap("详情");
  if (detail.songs.empty() || detail.songs[0].album.picURL.empty()) return Error("详情里没有封面地址");
  return detail.songs[0].album.picURL;
}

Result<void> CoverResolver::download(const Context& ctx, const std::string& address, const std::string& dest,
                                     int64_t had) {
  auto u = ParseURL(address);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https") return Error("封面地址 scheme 不对: " + u->scheme);
  // Exact, case-sensitive comparison of the host name with the image host's domain: nothing else (no
  // address literal, no other name) is ever asked for a picture.
  if (u->host != imageHost_ && !u->host.ends_with("." + imageHost_)) {
    return Error("封面不在网易图床上: " + u->host);
  }
  // HTTPS always, at the wanted size; the user part of the address is not sent anywhere.
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  std::string url = "https://" + host + (u->port.empty() ? "" : ":" + u->port) + u->EscapedPath() +
                    fmt::format("?param={}y{}", size_, size_);

  httpc::Request req;
  req.url = url;
  req.headers = {{"Referer", site_}, {"User-Agent", std::string(kBrowserUA)}};
  req.bodyLimit = kMaxCoverBytes;
  // The client never follows redirects, so a reply cannot steer the request to another host.
  auto resp = client_.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error(fmt::format("HTTP {}", resp->status));
  // A cut picture must never be kept as a cover.
  if (resp->truncated) return Error(fmt::format("封面超过 {} 字节", kMaxCoverBytes));
  if (resp->body.empty()) return Error("空响应");
  auto dims = ImageSize(resp->body);
  int64_t got = dims ? std::min(dims->width, dims->height) : 0;
  if (!CoverWorthIt(got, had)) return Error(fmt::format("拿到的图只有 {}px，相对原来的 {}px 不值得换", got, had));
  return placeDownload(dir_, dest, resp->body);
}

}  // namespace tarvik::music
