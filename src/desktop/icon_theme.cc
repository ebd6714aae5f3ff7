/*
 * Builds the list of directories that may hold an icon, then ranks it for a requested size.
 * BuildIconDirs gets the base directories from the environment, and ThemeChain walks from the
 * user's theme through its parents, parsing each index on the way. Both use one cache, so the
 * second lookup of a theme costs no further file access. OrderIconDirs then sorts pointers into
 * the finished list, which must stay alive and unchanged while they are in use. Failures along the
 * way shorten the list instead of stopping the build.
 */
#include "desktop/icon_theme.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/file_io.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "desktop/icon_input.h"

extern char** environ;

namespace tarvik::desktop {
namespace {

// The user's home directory: HOME, else the password database; empty when neither knows it.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    // pw_dir points into buf, so it has to be copied into the returned string before buf goes
    // away.
    return found->pw_dir;
  }
  return "";
}

// XDG_DATA_DIRS split at ':', entries trimmed, empty ones dropped; unset or empty means the standard pair.
std::vector<std::string> dataDirs() {
  const char* v = std::getenv("XDG_DATA_DIRS");
  std::string_view all = (v && *v) ? std::string_view(v) : std::string_view("/usr/local/share:/usr/share");
  std::vector<std::string> out;
  for (std::string_view e : Split(all, ':')) {
    e = TrimSpace(e);
    if (!e.empty()) out.emplace_back(e);
  }
  return out;
}

// Drops empty entries and repeats (the first stays), then keeps the existing directories.
std::vector<std::string> existingUnique(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : in) {
    // Repeats are recognised by exact text before the disk is asked, so a missing path listed
    // twice is checked once.
    if (p.empty() || !seen.insert(p).second) continue;
    if (IsDir(p)) out.push_back(p);
  }
  return out;
}

// Splits a list value at ',', trims the entries and drops empty ones.
std::vector<std::string> listValue(std::string_view v) {
  std::vector<std::string> out;
  for (std::string_view e : Split(v, ',')) {
    e = TrimSpace(e);
    if (!e.empty()) out.emplace_back(e);
  }
  return out;
}

// The keys of one section in file order; the first pair of a key wins, compared exactly.
struct IniValues {
  std::vector<std::string> keys;
  std::vector<std::string> vals;
  void set(std::string_view k, std::string_view v) {
    // A repeated key is appended too; get scans from the front, so Size=32 followed by Size=99
    // reads as 32.
    keys.emplace_back(k);
    vals.emplace_back(v);
  }
  // The view points into vals, so it is good only until the next set or the end of this object.
  std::optional<std::string_view> get(std::string_view k) const {
    for (size_t i = 0; i < keys.size(); i++) {
      if (keys[i] == k) return vals[i];
    }
    return std::nullopt;
  }
  // An absent key and an empty value look the same here, which suits AtoiDefault: both give its
  // default.
  std::string_view getOr(std::string_view k) const { return get(k).value_or(std::string_view()); }
};

// Runs `exe` with `args`, standard input and error on /dev/null, and returns its standard output (at most
// `cap` bytes) when it exits with status 0 within `limit`. A child still running at the limit is killed.
// The child gets a clean signal state: our blocked signals and ignored SIGPIPE are not its business.
std::optional<std::string> runWithLimit(const std::string& exe, const std::vector<std::string>& args,
                                        Duration limit, size_t cap = 4096) {
  // One deadline covers both reading the output and waiting for the exit, so the two phases
  // together share the limit.
  auto deadline = Clock::now() + limit;
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child and of anything another thread
  // spawns meanwhile. The copy that dup2 places on descriptor 1 does not carry the flag, so the
  // child's output still works.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or the read loop would never see the end of output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  // Milliseconds for one poll round. The lower bound matters because a negative timeout would wait
  // forever; the upper one keeps the cast in range, and a longer limit just takes more rounds.
  auto remainingMs = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
  };
  std::string out;
  bool timedOut = false;
  for (;;) {
    // Checked on every round, so a child that keeps printing cannot stretch the limit.
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    struct pollfd p {fds[0], POLLIN, 0};
    int n = poll(&p, 1, remainingMs());
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[1024];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output
    // Output past the cap is still read but dropped, so the child does not block on a full pipe.
    // With 4000 bytes held and a cap of 4096, a read of 1024 adds 96.
    if (out.size() < cap) out.append(buf, std::min(static_cast<size_t>(got), cap - out.size()));
  }
  close(fds[0]);

  // Blocks until the child is collected, leaving no zombie. It is called only after SIGKILL, so
  // the wait has an end.
  auto reap = [pid](int* status) {
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
  };
  int status = 0;
  if (timedOut) {
    kill(pid, SIGKILL);
    reap(&status);
    return std::nullopt;
  }
  // The output has ended; the process gets what is left of the limit to exit.
  for (;;) {
    // WNOHANG returns 0 while the child runs, which leads to the deadline check and a short sleep.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // No status can be had, for instance when ignored SIGCHLD made the system discard it, so the
    // run counts as failed.
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      reap(&status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by a signal is not a normal exit, so output printed before it is discarded as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t AtoiDefault(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  return ParseInt(s).value_or(def);
}

std::vector<std::string> IconRoots() {
  std::vector<std::string> c;
  std::string home = homeDir();
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    c.push_back(JoinPath({x, "icons"}));
  } else if (!home.empty()) {
    // Without a known home directory the entries under it are left out, not built from an empty
    // prefix.
    c.push_back(JoinPath({home, ".local/share/icons"}));
  }
  if (!home.empty()) {
    c.push_back(JoinPath({home, ".icons"}));
    c.push_back(JoinPath({home, ".local/share/flatpak/exports/share/icons"}));
  }
  c.emplace_back("/var/lib/flatpak/exports/share/icons");
  for (const auto& d : dataDirs()) c.push_back(JoinPath({d, "icons"}));
  // Added even when XDG_DATA_DIRS does not name it; if it does, existingUnique keeps the earlier
  // position.
  c.emplace_back("/usr/share/icons");
  return existingUnique(c);
}

std::vector<std::string> PixmapRoots() {
  std::vector<std::string> c;
  for (const auto& d : dataDirs()) c.push_back(JoinPath({d, "pixmaps"}));
  c.emplace_back("/usr/share/pixmaps");
  return existingUnique(c);
}

std::string FindInAbsolutePath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (std::string_view dir : Split(path, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string exe = JoinPath({dir, name});
    // The file test is needed because access also grants X_OK on directories that may be searched.
    if (IsFile(exe) && ::access(exe.c_str(), X_OK) == 0) return exe;
  }
  return "";
}

std::string CurrentIconTheme() {
  if (const char* t = std::getenv("TARVIK_ICON_THEME")) {
    std::string_view v = TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  std::string exe = FindInAbsolutePath("gsettings");
  if (exe.empty()) return "";
  auto out = runWithLimit(exe, {"get", "org.gnome.desktop.interface", "icon-theme"}, kGsettingsLimit);
  if (!out) return "";
  // Whitespace goes first, since the trailing newline would shield the closing quote: 'Yaru-dark'
  // plus newline becomes Yaru-dark.
  return std::string(TrimChars(TrimSpace(*out), "'\""));
}

std::optional<ThemeIndex> ParseThemeIndexText(std::string_view text) {
  // Sections by name; a later section of the same name replaces the earlier one.
  std::unordered_map<std::string, IniValues> sections;
  IniValues* cur = nullptr;
  for (std::string_view line : Split(text, '\n')) {
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string name(line.substr(1, line.size() - 2));
      // References into an unordered_map survive rehashing, so cur stays valid as more sections
      // are added.
      cur = &(sections[name] = IniValues{});
      continue;
    }
    if (!cur) continue;
    // Only the first '=' splits the line; later ones belong to the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    cur->set(TrimSpace(line.substr(0, eq)), TrimSpace(line.substr(eq + 1)));
  }
  // Directories are resolved after the whole text is read, so their sections may stand before or
  // after the list naming them.
  auto main = sections.find("Icon Theme");
  if (main == sections.end()) return std::nullopt;

  ThemeIndex idx;
  idx.inherits = listValue(main->second.getOr("Inherits"));
  std::vector<std::string> names = listValue(main->second.getOr("Directories"));
  for (auto& n : listValue(main->second.getOr("ScaledDirectories"))) names.push_back(std::move(n));
  for (const auto& name : names) {
    auto sec = sections.find(name);
    if (sec == sections.end()) continue;
    const IniValues& kv = sec->second;
    // A missing or unreadable Scale counts as 1; directories for other scales are left out.
    if (AtoiDefault(kv.getOr("Scale"), 1) != 1) continue;
    int64_t size = AtoiDefault(kv.getOr("Size"), 0);
    if (size <= 0) continue;
    ThemeSubdir sd;
    sd.name = name;
    sd.size = size;
    auto type = kv.get("Type");
    // Every other type, fixed or threshold, is later judged by its nominal size alone.
    sd.scalable = ToLowerUnicode(type ? *type : "threshold") == "scalable";
    sd.minSize = AtoiDefault(kv.getOr("MinSize"), size);
    sd.maxSize = AtoiDefault(kv.getOr("MaxSize"), size);
    // fitFor passes this range to std::clamp, which is undefined when the lower bound exceeds the
    // upper. MinSize=64 with MaxSize=16 becomes 16 to 64.
    if (sd.maxSize < sd.minSize) std::swap(sd.minSize, sd.maxSize);
    auto ctx = kv.get("Context");
    sd.appCtx = !ctx || ctx->empty() || ToLowerUnicode(*ctx) == "applications";
    idx.subdirs.push_back(std::move(sd));
  }
  return idx;
}

std::optional<ThemeIndex> ParseThemeIndex(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxThemeIndexBytes);
  if (!text) return std::nullopt;
  return ParseThemeIndexText(*text);
}

std::optional<ThemeIndex> LookupThemeIndex(const std::vector<std::string>& roots, const std::string& theme,
                                           ThemeIndexCache& cache) {
  // Tested before the cache, so such names never become keys.
  if (theme.empty() || theme.find('/') != std::string::npos) return std::nullopt;
  if (auto it = cache.find(theme); it != cache.end()) return it->second;
  std::optional<ThemeIndex> found;
  for (const auto& base : roots) {
    // An index that does not parse does not end the search; the next base directory is tried.
    found = ParseThemeIndex(JoinPath({base, theme, "index.theme"}));
    if (found) break;
  }
  cache[theme] = found;
  return found;
}

std::vector<std::string> ThemeChain(const std::vector<std::string>& roots, ThemeIndexCache& cache) {
  std::deque<std::string> queue;
  if (std::string cur = CurrentIconTheme(); !cur.empty()) queue.push_back(std::move(cur));
  queue.emplace_back("Adwaita");
  queue.emplace_back("hicolor");
  std::set<std::string> visited;
  std::vector<std::string> chain;
  while (!queue.empty() && chain.size() < kMaxThemeChain) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    // Marking the name before the lookup ends inheritance cycles and spares a second try at a
    // theme without an index.
    if (name.empty() || !visited.insert(name).second) continue;
    auto idx = LookupThemeIndex(roots, name, cache);
    if (!idx) continue;
    chain.push_back(name);
    // Parents go to the front, which makes the walk depth-first. If Cur inherits P1 and P2, the
    // queue is P1, P2, Adwaita, hicolor, and P1's own parents then go ahead of P2. A theme
    // inheriting hicolor therefore places it before Adwaita.
    queue.insert(queue.begin(), idx->inherits.begin(), idx->inherits.end());
  }
  return chain;
}

std::vector<IconDir> BuildIconDirs() {
  std::vector<std::string> roots = IconRoots();
  ThemeIndexCache cache;
  std::vector<std::string> chain = ThemeChain(roots, cache);
  std::vector<IconDir> dirs;
  for (size_t i = 0; i < chain.size(); i++) {
    auto idx = LookupThemeIndex(roots, chain[i], cache);
    if (!idx) continue;
    for (const auto& base : roots) {
      std::string themeDir = JoinPath({base, chain[i]});
      if (!IsDir(themeDir)) continue;
      // The one index found for the theme is applied under each base directory that has it.
      // Subdirectories are not checked for existence, so three such bases and two subdirectories
      // give six entries.
      for (const auto& sd : idx->subdirs) {
        IconDir d;
        d.path = JoinPath({themeDir, sd.name});
        d.size = sd.size;
        d.minSize = sd.minSize;
        d.maxSize = sd.maxSize;
        d.scalable = sd.scalable;
        d.svgFirst = sd.scalable;
        d.appCtx = sd.appCtx;
        d.themeIdx = static_cast<int64_t>(i);
        dirs.push_back(std::move(d));
      }
    }
  }
  for (const auto& p : PixmapRoots()) {
    IconDir d;
    d.path = p;
    d.appCtx = true;
    // Being marked as application directories with the highest index, pixmaps sort after the
    // themes' application directories but before all other ones.
    d.themeIdx = kPixmapThemeIdx;
    dirs.push_back(std::move(d));
  }
  return dirs;
}

namespace {

// Where a directory stands for requested size `s`: whether its effective size is at least `s`, and how far
// it is from `s`. The distance is unsigned so that no pair of 64-bit sizes can overflow it.
struct Fit {
  bool below;
  uint64_t dist;
};
// For size 56, a fixed 64 gives not below, distance 8, and a fixed 48 gives below, distance 8. A
// scalable range of 16 to 64 asked for 600 counts as 64: below, distance 536.
Fit fitFor(const IconDir& d, int64_t s) {
  int64_t eff = d.scalable ? std::clamp(s, d.minSize, d.maxSize) : d.size;
  if (eff >= s) return {false, static_cast<uint64_t>(eff) - static_cast<uint64_t>(s)};
  return {true, static_cast<uint64_t>(s) - static_cast<uint64_t>(eff)};
}

}  // namespace

std::vector<const IconDir*> OrderIconDirs(const std::vector<IconDir>& all, int64_t size) {
  std::vector<const IconDir*> dirs;
  dirs.reserve(all.size());
  for (const auto& d : all) dirs.push_back(&d);
  std::stable_sort(dirs.begin(), dirs.end(), [size](const IconDir* pa, const IconDir* pb) {
    const IconDir& a = *pa;
    const IconDir& b = *pb;
    if (a.appCtx != b.appCtx) return a.appCtx;
    // Theme position outranks fit: a poorly sized directory of an earlier theme precedes an exact
    // match in a later one.
    if (a.themeIdx != b.themeIdx) return a.themeIdx < b.themeIdx;
    Fit fa = fitFor(a, size), fb = fitFor(b, size);
    // The side is compared before the distance, so for size 40 a 64 precedes a 32, although 32 is
    // nearer.
    if (fa.below != fb.below) return !fa.below;
    return fa.dist < fb.dist;
  });
  return dirs;
}

}  // namespace tarvik::desktop
