/*
 * Turns the kernel's text files, sysfs directories and system calls into the running totals of one
 * Totals value. The parsers work on text already read, the readers walk sysfs and the mounts, and
 * TotalsSampler::Sample calls them in turn over the files it keeps open. Fields are split into
 * views of the text just read, so results copy what they keep. A source that fails leaves its own
 * part empty and the rest goes on.
 */
#include "collect/totals_linux.h"

#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/file_io.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "collect/disk_linux.h"
#include "collect/host_linux.h"
#include "collect/read.h"

namespace tarvik::collect {

namespace {

std::string_view lastElem(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path with every link resolved, or empty when it does not exist.
std::string resolved(const std::string& path) {
  // With an error_code, canonical reports a missing path instead of throwing, so a monitor without
  // a device link just moves chipName on to its next source.
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// Splits `line` at runs of blanks and tabs into `out`, and returns how many fields it has, counting those
// beyond out.size() that were not stored. The kernel's text files are ASCII, so the Unicode-aware Fields()
// would only cost time here: scrapes run these parsers on every request.
template <size_t N>
size_t splitFields(std::string_view line, std::array<std::string_view, N>& out) {
  size_t n = 0, i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    // Slots past the count keep the fields of an earlier line when `out` is reused, so callers
    // check the returned count before they use a slot.
    if (n < N) out[n] = line.substr(start, i - start);
    n++;
  }
  return n;
}

// Calls `fn` with each line of `text` (split at LF).
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a further LF, nl is npos and substr gives the whole rest. Empty lines are passed on
    // too, but a final LF adds no extra one.
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<double> scaled(const std::optional<int64_t>& v, double by) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v) / by;
}

// The chip name of one hwmon directory; see HwmonChip::chip.
std::string chipName(const std::string& dir, const std::optional<std::string>& name) {
  if (std::string dev = resolved(dir + "/device"); !dev.empty()) {
    std::string_view devName = lastElem(dev);
    // For a path ending in "/pci0000:00/0000:00:18.3", devName is "0000:00:18.3" and parent ends
    // in "pci0000:00/" until its slash is removed, which gives "pci0000:00_0000:00:18_3". Both
    // views point into `dev`, which lives to the end of this if.
    std::string_view parent = std::string_view(dev).substr(0, dev.size() - devName.size());
    if (!parent.empty()) parent.remove_suffix(1);
    std::string cleanName = cleanChipName(devName), cleanType = cleanChipName(lastElem(parent));
    if (!cleanType.empty() && !cleanName.empty()) return cleanType + "_" + cleanName;
    if (!cleanName.empty()) return cleanName;
  }
  if (name && !name->empty()) return *name;
  std::string real = resolved(dir);
  return cleanChipName(lastElem(real.empty() ? dir : real));
}

}  // namespace

StatReading parseStatTotals(std::string_view text, double ticksPerSecond) {
  StatReading r;
  std::array<std::string_view, 9> f;
  eachLine(text, [&](std::string_view line) {
    // The digit after "cpu" keeps out the sum line, which has a blank there; the size check comes
    // first so that line[3] exists.
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') {
      // splitFields also counts fields it did not store, so the count is capped at 9: the CPU name
      // and eight modes. A line of 11 fields loses its last two, the guest columns; one of 5 fills
      // four modes and leaves the others absent.
      size_t n = std::min(splitFields(line, f), f.size());
      CPUSeconds c;
      c.cpu = std::string(f[0].substr(3));
      for (size_t i = 0; i + 1 < n; i++) {
        if (auto ticks = ParseUint(f[i + 1])) c.modes[i] = static_cast<double>(*ticks) / ticksPerSecond;
      }
      r.cpus.push_back(std::move(c));
    } else if (line.starts_with("btime ") && splitFields(line, f) >= 2) {
      // A value above INT64_MAX would turn negative in the cast, so it leaves bootTime absent.
      if (auto v = ParseUint(f[1]); v && *v <= uint64_t(INT64_MAX)) r.bootTime = static_cast<int64_t>(*v);
    }
  });
  return r;
}

std::vector<MeminfoField> parseMeminfoFields(std::string_view text) {
  std::vector<MeminfoField> out;
  std::array<std::string_view, 2> f;
  eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    size_t n = splitFields(line.substr(colon + 1), f);
    // One field is a plain count and two must end in "kB". A line with another unit or more fields
    // is skipped, since its scale would be unknown; the return leaves only this line.
    if (n == 0 || n > 2 || (n == 2 && f[1] != "kB")) return;
    auto v = ParseUint(f[0]);
    if (!v) return;
    MeminfoField m;
    for (char c : line.substr(0, colon)) {
      if (c == '(') {
        m.name.push_back('_');
      } else if (c != ')') {
        m.name.push_back(c);
      }
    }
    m.isBytes = n == 2;
    // A kB value beyond 2^54 would overflow the byte count; no machine has that much of anything.
    m.value = m.isBytes ? *v * 1024 : *v;
    out.push_back(std::move(m));
  });
  return out;
}

std::optional<FsSpace> systemFsSpace(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  return FsSpace{static_cast<uint64_t>(st.f_bsize), static_cast<uint64_t>(st.f_blocks),
                 static_cast<uint64_t>(st.f_bfree), static_cast<uint64_t>(st.f_bavail)};
}

std::vector<FilesystemTotals> readFilesystems(const KernelRoots& roots, const FsSpaceFn& space) {
  // readMounts decides which mounts count; the space it does not carry (the blocks available to ordinary
  // users) is kept aside by mount point on the way through.
  std::map<std::string, uint64_t, std::less<>> availBytes;
  auto stats = [&](const std::string& path) -> std::optional<FsStats> {
    auto s = space ? space(path) : systemFsSpace(path);
    if (!s) return std::nullopt;
    // Capped at the size of the filesystem: 1200 available out of 1000 blocks counts as 1000.
    availBytes[path] = s->blockSize * std::min(s->availBlocks, s->blocks);
    return FsStats{s->blockSize, s->blocks, s->freeBlocks};
  };
  std::vector<FilesystemTotals> out;
  for (MountInfo& m : ReadMounts(roots, stats)) {
    FilesystemTotals t{
        std::move(m.device), std::move(m.fsType), std::move(m.path), m.total, m.total - m.used, 0};
    // The lookup uses t.mountPoint because m.path was moved from just above. A mount without an
    // entry keeps 0.
    if (auto it = availBytes.find(t.mountPoint); it != availBytes.end()) t.availBytes = it->second;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<DiskTotals> readDiskTotals(const KernelRoots& roots, KernelFile& diskstats) {
  std::vector<DiskTotals> out;
  auto text = diskstats.ReadAll();
  if (!text) return out;
  std::array<std::string_view, 10> f;
  eachLine(*text, [&](std::string_view line) {
    // major minor name reads merged sectors-read ms writes merged sectors-written …
    if (splitFields(line, f) < 10 || SkipBlockDev(roots, f[2])) return;
    // The sector counts are fields 5 and 9, so 2048 sectors read become 1048576 bytes. The count
    // check above must precede the use of f[2], which a short line would leave over from the line
    // before.
    out.push_back(
        DiskTotals{std::string(f[2]), ParseUint(f[5]).value_or(0) * 512, ParseUint(f[9]).value_or(0) * 512});
  });
  return out;
}

std::string cleanChipName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Tested after lower-casing, so capitals survive as small letters. It works byte by byte and
    // keeps the length: a two-byte UTF-8 character becomes two underscores.
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

std::vector<HwmonChip> readHwmon(const KernelRoots& roots) {
  std::vector<HwmonChip> out;
  for (const std::string& dir : Glob(roots.sys + "/class/hwmon/hwmon*")) {
    HwmonChip chip;
    // An empty name stays absent, so that chipName falls through to the directory's name.
    if (auto name = ReadTrimmed(dir + "/name"); name && !name->empty()) chip.name = cleanChipName(*name);
    chip.chip = chipName(dir, chip.name);
    auto entries = ListDir(dir);
    // A directory that cannot be listed drops the whole chip, while one that lists no temperatures
    // is still reported, with empty temps.
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      std::string_view n = e.name;
      if (!n.starts_with("temp") || !n.ends_with("_input")) continue;
      // Cuts the 6 characters of "_input", so "temp1_input" gives "temp1", which also leads to
      // "temp1_label" below. The two tests above guarantee at least 10 characters.
      std::string sensor(n.substr(0, n.size() - 6));
      auto milli = ReadInt(dir + "/" + e.name);
      if (!milli) continue;
      // The kernel reports millidegrees: 45500 becomes 45.5.
      chip.temps.push_back(HwmonSensor{sensor, static_cast<double>(*milli) / 1000,
                                       ReadTrimmed(dir + "/" + sensor + "_label")});
    }
    out.push_back(std::move(chip));
  }
  return out;
}

std::vector<PowerSupplyTotals> readPowerSupplies(const KernelRoots& roots) {
  std::vector<PowerSupplyTotals> out;
  for (const std::string& dir : Glob(roots.sys + "/class/power_supply/*")) {
    PowerSupplyTotals p;
    p.name = std::string(lastElem(dir));
    for (std::string_view attr : kPowerSupplyTexts) {
      // A missing attribute gets no entry, whereas one that reads as blank is kept as an empty
      // string.
      if (auto v = ReadTrimmed(dir + "/" + std::string(attr))) p.texts.emplace(attr, std::move(*v));
    }
    p.online = ReadInt(dir + "/online");
    p.capacityPct = ReadInt(dir + "/capacity");
    // µWh and µW.
    p.energyWh = scaled(ReadInt(dir + "/energy_now"), 1e6);
    p.energyFullWh = scaled(ReadInt(dir + "/energy_full"), 1e6);
    p.powerW = scaled(ReadInt(dir + "/power_now"), 1e6);
    out.push_back(std::move(p));
  }
  return out;
}

UnameInfo systemUname() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return UnameInfo{u.sysname, u.nodename, u.release, u.version, u.machine, u.domainname};
}

// The initialisers read opts_, not the parameter, which has been moved from; this relies on opts_
// being declared first in the class. sysconf returns -1 on failure, and the floor of 1 keeps the
// tick rate positive, as parseStatTotals requires.
TotalsSampler::TotalsSampler(TotalsOptions opts)
    : opts_(std::move(opts)),
      ticksPerSecond_(opts_.ticksPerSecond > 0 ? opts_.ticksPerSecond
                                               : static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)))),
      stat_(opts_.roots.proc + "/stat"),
      meminfo_(opts_.roots.proc + "/meminfo"),
      diskstats_(opts_.roots.proc + "/diskstats"),
      netDev_(opts_.roots.proc + "/net/dev"),
      loadavg_(opts_.roots.proc + "/loadavg"),
      gpu_(opts_.roots) {}

Totals TotalsSampler::Sample(Clock::time_point now) {
  Totals t;
  if (auto text = stat_.ReadAll()) t.stat = parseStatTotals(*text, ticksPerSecond_);
  if (auto text = meminfo_.ReadAll()) t.mem = parseMeminfoFields(*text);
  t.filesystems = readFilesystems(opts_.roots, opts_.fsSpace);
  t.disks = readDiskTotals(opts_.roots, diskstats_);
  t.net = ReadNetCounters(opts_.roots, opts_.allIfaces, netDev_).value_or(NetReading{});
  std::array<std::string_view, 4> loadFields;
  // The fields are only counted here, and ParseLoadavg does the parsing. Text with fewer than 4
  // leaves load absent instead of reporting zeros.
  if (auto text = loadavg_.ReadAll(); text && splitFields(*text, loadFields) >= 4) {
    std::array<double, 3> load{};
    uint64_t procs = 0;
    ParseLoadavg(*text, load, procs);
    t.load = load;
  }
  t.hwmon = readHwmon(opts_.roots);
  t.power = readPowerSupplies(opts_.roots);
  t.uname = opts_.uname ? opts_.uname() : systemUname();
  // Only the GPU part uses `now`; the other parts are totals or momentary values that need no
  // earlier sample.
  t.gpu = gpu_.Sample(now);
  return t;
}

}  // namespace tarvik::collect
