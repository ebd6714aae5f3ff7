/*
 * Turns one sample of the machine into Prometheus text or OpenMetrics and serves it over HTTP.
 * ServeMetrics asks Exporter for a Scrape, picks the format from the Accept header and passes both
 * to EncodeScrape, whose encoders open a family on Exposition and then add its samples. Exposition
 * holds back a family's header until a sample is accepted and drops repeated families and series.
 * Requests that arrive while a sample is being taken share its result, and each still encodes it
 * in its own format.
 */
#include "core/prometheus.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace tarvik::core {

namespace {

// --- Accept -------------------------------------------------------------------------------------------

struct MediaRange {
  std::string_view type;  // "type/subtype", lower case not enforced
  std::string_view version;
  double q = 1;
};

// The views in the result point into the given text, which must outlive it. Parameters other than
// q and version are ignored, and a repeated one overwrites the earlier.
MediaRange parseRange(std::string_view text) {
  auto parts = Split(text, ';');
  MediaRange m;
  m.type = TrimSpace(parts[0]);
  for (size_t i = 1; i < parts.size(); i++) {
    std::string_view p = TrimSpace(parts[i]);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    // Quotes are stripped, so version="1.0.0" and version=1.0.0 compare equal.
    std::string_view key = TrimSpace(p.substr(0, eq)), value = TrimChars(TrimSpace(p.substr(eq + 1)), "\"");
    if (EqualFoldASCII(key, "q")) {
      auto q = ParseFloat(value);
      // A weight that is not a finite number counts as 0, which rules the range out because
      // NegotiateFormat needs more than 0; a weight of 7 is cut to 1.
      m.q = q && std::isfinite(*q) ? std::clamp(*q, 0.0, 1.0) : 0;
    } else if (EqualFoldASCII(key, "version")) {
      m.version = value;
    }
  }
  return m;
}

// --- Writing ------------------------------------------------------------------------------------------

bool nameByte(char c, bool colonOK) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (c == ':' && colonOK);
}

// `s` as a valid metric name (colons allowed) or label name (not allowed): a name may not be empty or
// start with a digit.
void appendName(std::string& out, std::string_view s, bool colonOK) {
  // The underscore is put in front and the digit kept: 5ghz becomes _5ghz.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) out += '_';
  if (std::all_of(s.begin(), s.end(), [&](char c) { return nameByte(c, colonOK); })) {
    out += s;
    return;
  }
  for (char c : s) out += nameByte(c, colonOK) ? c : '_';
}

// Label values: backslash, double quote and line feed escaped. HELP text: backslash and line feed, and in
// OpenMetrics also the double quote.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  // Owns the repaired text that s is pointed at below, so it must live until the last append.
  std::string fixed;
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && !ValidUTF8(s)) {
    fixed = SanitizeUTF8(s);
    s = fixed;
  }
  for (size_t at = s.find_first_of("\\\n\""); at != std::string_view::npos; at = s.find_first_of("\\\n\"")) {
    out += s.substr(0, at);
    char c = s[at];
    out += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : quote ? "\\\"" : "\"";
    s.remove_prefix(at + 1);
  }
  out += s;
}

void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    (void)json::AppendDouble(out, v);  // finite, so it cannot fail
  }
}

// Whole numbers do not go through double, which would lose digits above 2^53. The longest value
// has 20 digits, so it fits the buffer.
void appendValue(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// The highest weight wins, and the strict comparison leaves a tie to the earlier range. With
// text/plain;q=0.5, application/openmetrics-text the second has weight 1 and wins. An empty
// header, or one where nothing matches, gives the text format instead of an error.
ExpositionFormat NegotiateFormat(std::string_view accept) {
  ExpositionFormat best = ExpositionFormat::kText;
  double bestQ = 0;
  for (std::string_view piece : Split(accept, ',')) {
    if (TrimSpace(piece).empty()) continue;
    MediaRange m = parseRange(piece);
    std::optional<ExpositionFormat> f;
    if (EqualFoldASCII(m.type, "application/openmetrics-text")) {
      if (m.version.empty() || m.version == "1.0.0") f = ExpositionFormat::kOpenMetrics;
    } else if (EqualFoldASCII(m.type, "text/plain")) {
      if (m.version.empty() || m.version == "0.0.4") f = ExpositionFormat::kText;
    } else if (EqualFoldASCII(m.type, "text/*") || m.type == "*/*") {
      f = ExpositionFormat::kText;
    }
    if (f && m.q > bestQ) {
      best = *f;
      bestQ = m.q;
    }
  }
  return best;
}

std::string_view ContentType(ExpositionFormat f) {
  return f == ExpositionFormat::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                             : "text/plain; version=0.0.4; charset=utf-8";
}

// --- Exposition ---------------------------------------------------------------------------------------

void Exposition::TextSet::Clear() {
  // An empty set has zeroed slots already, so the refill is skipped. The slots keep their size for
  // the next use.
  if (entries_.empty()) return;
  entries_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
}

// Open addressing with linear probing. Entries hold offsets, not views, so buf may grow and move
// its storage, but callers must pass the same buffer as to Add and leave the recorded bytes as
// they are. A slot holds the entry's index plus 1, and 0 ends the search.
bool Exposition::TextSet::Contains(std::string_view text, const std::string& buf) const {
  if (slots_.empty()) return false;
  size_t h = std::hash<std::string_view>{}(text);
  for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == 0) return false;
    const entry& e = entries_[slots_[i] - 1];
    if (e.hash == h && std::string_view(buf).substr(e.at, e.len) == text) return true;
  }
}

// Does not look for duplicates; callers ask Contains first.
void Exposition::TextSet::Add(const std::string& buf, size_t at, size_t len) {
  entries_.push_back({std::hash<std::string_view>{}(std::string_view(buf).substr(at, len)), at, len});
  // At most half full, so probes stay short and always meet an empty slot.
  if (entries_.size() * 2 > slots_.size()) {
    // Sizes go 16, 32, 64 and so on, because the mask needs a power of two. The ninth entry makes
    // 18 > 16 and doubles the table to 32. The slots are zeroed, so the entries are placed again
    // from their stored hashes.
    slots_.assign(std::max<size_t>(16, slots_.size() * 2), 0);
    for (size_t k = 0; k < entries_.size(); k++) place(k);
  } else {
    place(entries_.size() - 1);
  }
}

void Exposition::TextSet::place(size_t k) {
  size_t i = entries_[k].hash & (slots_.size() - 1);
  while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = static_cast<uint32_t>(k + 1);
}

// Ends the family before it and starts a new one. Names are compared after repair, so two raw
// names that end up alike count as the same family, and the samples of the second are dropped.
void Exposition::Family(std::string_view name, Kind kind, std::string_view help) {
  name_.clear();
  appendName(name_, name, true);
  skipping_ = families_.Contains(name_, names_);
  if (!skipping_) {
    names_ += name_;
    families_.Add(names_, names_.size() - name_.size(), name_.size());
  }
  kind_ = kind;
  help_ = help;
  // Nothing is written yet: a family that gets no sample leaves no HELP or TYPE lines.
  headerDone_ = false;
  // Label sets need to be unique only within a family, as the same device label appears under both
  // bytes read and bytes written.
  series_.Clear();
}

// On true, out_ ends with the series and a blank, and the caller must append the value and a line
// feed. On false, out_ is unchanged and nothing may be appended.
bool Exposition::startSample(std::span<const Label> labels) {
  if (skipping_) return false;
  std::string_view suffix = kind_ == Kind::kCounter ? "_total" : kind_ == Kind::kInfo ? "_info" : "";
  // The labels are built aside first, so that a duplicate is found before the header or the series
  // reaches out_.
  line_.clear();
  if (labels.size() > 0) {
    line_ += '{';
    bool first = true;
    for (const Label& l : labels) {
      if (!first) line_ += ',';
      first = false;
      appendName(line_, l.name, false);
      line_ += "=\"";
      appendEscaped(line_, l.value, true);
      line_ += '"';
    }
    line_ += '}';
  }
  // A sample without labels has empty text here, so a second one in the same family is dropped as
  // well. Label order counts: the same labels in another order are a different text.
  if (series_.Contains(line_, out_)) return false;
  if (!headerDone_) {
    bool om = format_ == ExpositionFormat::kOpenMetrics;
    // The text format names the sample in HELP and TYPE and knows no info type; OpenMetrics names the
    // family.
    std::string_view headerSuffix = om ? "" : suffix;
    // For node_cpu_seconds the text format declares node_cpu_seconds_total as a counter, while
    // OpenMetrics declares node_cpu_seconds; an info family becomes a gauge in the text format.
    std::string_view type = kind_ == Kind::kCounter      ? "counter"
                            : kind_ == Kind::kInfo && om ? "info"
                                                         : "gauge";
    out_ += "# HELP ";
    out_ += name_;
    out_ += headerSuffix;
    out_ += ' ';
    appendEscaped(out_, help_, om);
    out_ += "\n# TYPE ";
    out_ += name_;
    out_ += headerSuffix;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
    headerDone_ = true;
  }
  out_ += name_;
  out_ += suffix;
  out_ += line_;
  // Has to come before the blank is added, because the offset is counted back from the end of
  // out_.
  series_.Add(out_, out_.size() - line_.size(), line_.size());
  out_ += ' ';
  return true;
}

void Exposition::Sample(std::span<const Label> labels, double v) {
  if (!startSample(labels)) return;
  appendValue(out_, v);
  out_ += '\n';
}

void Exposition::Sample(std::span<const Label> labels, uint64_t v) {
  if (!startSample(labels)) return;
  appendValue(out_, v);
  out_ += '\n';
}

// Callable only on an rvalue, as it moves the text out. OpenMetrics requires the closing # EOF
// line, which lets a reader tell a complete reply from one cut short.
std::string Exposition::Finish() && {
  if (format_ == ExpositionFormat::kOpenMetrics) out_ += "# EOF\n";
  return std::move(out_);
}

// --- The agent's families -----------------------------------------------------------------------------

namespace {

using Kind = Exposition::Kind;

// Readings that are absent are left out instead of being reported as 0. Counter names are given
// without _total, which startSample adds.
void encodeCPU(Exposition& e, const collect::StatReading& stat) {
  if (stat.bootTime) {
    e.Family("node_boot_time_seconds", Kind::kGauge, "When the machine booted, in Unix seconds.");
    e.Sample({}, static_cast<double>(*stat.bootTime));
  }
  e.Family("node_cpu_seconds", Kind::kCounter, "Seconds each CPU spent in each mode since boot.");
  for (const auto& c : stat.cpus) {
    for (size_t i = 0; i < c.modes.size(); i++) {
      if (c.modes[i]) e.Sample({{"cpu", c.cpu}, {"mode", collect::kCPUModes[i]}}, *c.modes[i]);
    }
  }
}

// Each field becomes a family of its own with one sample and a name built at run time; Exposition
// repairs characters that are not allowed in it.
void encodeMemory(Exposition& e, const std::vector<collect::MeminfoField>& mem) {
  std::string name, help;
  for (const auto& f : mem) {
    name.assign("node_memory_").append(f.name).append(f.isBytes ? "_bytes" : "");
    help.assign("The ")
        .append(f.name)
        .append(" line of /proc/meminfo")
        .append(f.isBytes ? ", in bytes." : ".");
    e.Family(name, Kind::kGauge, help);
    e.Sample({}, f.value);
  }
}

void encodeStorage(Exposition& e, const collect::Totals& t) {
  struct fsFamily {
    const char* name;
    const char* help;
    uint64_t collect::FilesystemTotals::*field;
  };
  static constexpr fsFamily kFs[] = {
      {"node_filesystem_size_bytes", "Size of the filesystem.", &collect::FilesystemTotals::sizeBytes},
      {"node_filesystem_free_bytes", "Free space of the filesystem, root's reserve included.",
       &collect::FilesystemTotals::freeBytes},
      {"node_filesystem_avail_bytes", "Space of the filesystem available to ordinary users.",
       &collect::FilesystemTotals::availBytes},
  };
  // The family is the outer loop because its samples must stand together under one header; with
  // filesystems outside, the same families would be opened again and Family would drop them.
  for (const auto& fam : kFs) {
    e.Family(fam.name, Kind::kGauge, fam.help);
    for (const auto& fs : t.filesystems) {
      e.Sample({{"device", fs.device}, {"fstype", fs.fsType}, {"mountpoint", fs.mountPoint}}, fs.*fam.field);
    }
  }
  e.Family("node_disk_read_bytes", Kind::kCounter, "Bytes read from the disk since boot.");
  for (const auto& d : t.disks) e.Sample({{"device", d.device}}, d.readBytes);
  e.Family("node_disk_written_bytes", Kind::kCounter, "Bytes written to the disk since boot.");
  for (const auto& d : t.disks) e.Sample({{"device", d.device}}, d.writtenBytes);
}

void encodeNetwork(Exposition& e, const collect::NetReading& net) {
  e.Family("node_network_receive_bytes", Kind::kCounter, "Bytes the interface received since it came up.");
  for (const auto& [name, c] : net) e.Sample({{"device", name}}, c.rx);
  e.Family("node_network_transmit_bytes", Kind::kCounter, "Bytes the interface sent since it came up.");
  for (const auto& [name, c] : net) e.Sample({{"device", name}}, c.tx);
}

void encodeLoad(Exposition& e, const std::optional<std::array<double, 3>>& load) {
  if (!load) return;
  e.Family("node_load1", Kind::kGauge, "Load average over 1 minute.");
  e.Sample({}, (*load)[0]);
  e.Family("node_load5", Kind::kGauge, "Load average over 5 minutes.");
  e.Sample({}, (*load)[1]);
  e.Family("node_load15", Kind::kGauge, "Load average over 15 minutes.");
  e.Sample({}, (*load)[2]);
}

void encodeHwmon(Exposition& e, const std::vector<collect::HwmonChip>& chips) {
  e.Family("node_hwmon_chip_names", Kind::kGauge, "The name a hardware monitor chip gives itself.");
  for (const auto& c : chips) {
    // The fact is in the labels, and the value is a constant 1.
    if (c.name) e.Sample({{"chip", c.chip}, {"chip_name", *c.name}}, 1.0);
  }
  e.Family("node_hwmon_temp_celsius", Kind::kGauge, "Temperature of a hardware monitor sensor.");
  for (const auto& c : chips) {
    for (const auto& s : c.temps) e.Sample({{"chip", c.chip}, {"sensor", s.sensor}}, s.celsius);
  }
  e.Family("node_hwmon_sensor_label", Kind::kGauge, "The label a driver gives a hardware monitor sensor.");
  for (const auto& c : chips) {
    for (const auto& s : c.temps) {
      if (s.label) e.Sample({{"chip", c.chip}, {"label", *s.label}, {"sensor", s.sensor}}, 1.0);
    }
  }
}

void encodePower(Exposition& e, const std::vector<collect::PowerSupplyTotals>& supplies) {
  auto family = [&](const char* name, const char* help, auto value) {
    e.Family(name, Kind::kGauge, help);
    for (const auto& p : supplies) {
      // Tests whether there is a reading, not its value, so a supply that is not connected still
      // reports 0.
      if (auto v = value(p)) e.Sample({{"power_supply", p.name}}, static_cast<double>(*v));
    }
  };
  family("node_power_supply_online", "Whether the supply is connected (1) or not (0).",
         [](const auto& p) { return p.online; });
  family("node_power_supply_capacity", "Charge level in percent.",
         [](const auto& p) { return p.capacityPct; });
  family("node_power_supply_energy_watthour", "Energy stored now, in watt-hours.",
         [](const auto& p) { return p.energyWh; });
  family("node_power_supply_energy_full", "Energy stored when full, in watt-hours.",
         [](const auto& p) { return p.energyFullWh; });
  family("node_power_supply_power_watt", "Power drawn or delivered now, in watts.",
         [](const auto& p) { return p.powerW; });
  e.Family("node_power_supply", Kind::kInfo, "Type, status and make of a power supply.");
  std::vector<Exposition::Label> labels;
  for (const auto& p : supplies) {
    labels.clear();
    labels.push_back({"power_supply", p.name});
    for (const auto& [attr, text] : p.texts) labels.push_back({attr, text});
    e.Sample(labels, 1.0);
  }
}

void encodeUname(Exposition& e, const collect::UnameInfo& u) {
  e.Family("node_uname", Kind::kInfo, "The kernel and machine as uname(2) reports them.");
  e.Sample({{"domainname", u.domainname},
            {"machine", u.machine},
            {"nodename", u.nodename},
            {"release", u.release},
            {"sysname", u.sysname},
            {"version", u.version}},
           1.0);
}

void encodeGPU(Exposition& e, const std::vector<collect::GPUInfo>& gpus) {
  std::vector<std::string> ids;
  // The index links the readings below to the name and driver in tarvik_gpu, and keeps two cards
  // of the same model apart.
  for (size_t i = 0; i < gpus.size(); i++) ids.push_back(std::to_string(i));
  e.Family("tarvik_gpu", Kind::kInfo, "GPU card by index in discovery order, with its name and driver.");
  for (size_t i = 0; i < gpus.size(); i++) {
    e.Sample({{"driver", gpus[i].driver}, {"gpu", ids[i]}, {"name", gpus[i].name}}, 1.0);
  }
  // Base units, as the naming conventions ask: percent becomes a ratio, MHz become Hz.
  auto family = [&](const char* name, const char* help, double mul, double div, auto field) {
    e.Family(name, Kind::kGauge, help);
    for (size_t i = 0; i < gpus.size(); i++) {
      // A busyPct of 37 becomes 37 * 1 / 100 = 0.37, and 1500 MHz become 1500 * 1e6 / 1 = 1.5e9
      // Hz.
      if (const auto& v = gpus[i].*field) e.Sample({{"gpu", ids[i]}}, static_cast<double>(*v) * mul / div);
    }
  };
  family("tarvik_gpu_busy_ratio", "Share of time the GPU was busy (0 to 1).", 1, 100,
         &collect::GPUInfo::busyPct);
  family("tarvik_gpu_video_busy_ratio", "Share of time the video engines were busy (0 to 1).", 1, 100,
         &collect::GPUInfo::videoPct);
  family("tarvik_gpu_frequency_hertz", "Current GPU clock.", 1e6, 1, &collect::GPUInfo::freqMHz);
  family("tarvik_gpu_frequency_max_hertz", "Highest GPU clock.", 1e6, 1, &collect::GPUInfo::maxMHz);
  family("tarvik_gpu_temperature_celsius", "GPU temperature.", 1, 1, &collect::GPUInfo::tempC);
  family("tarvik_gpu_memory_used_bytes", "Video memory in use.", 1, 1, &collect::GPUInfo::memUsed);
  family("tarvik_gpu_memory_total_bytes", "Video memory in all.", 1, 1, &collect::GPUInfo::memTotal);
}

void encodeMihomo(Exposition& e, const Scrape::MihomoState& m) {
  e.Family("tarvik_mihomo_up", Kind::kGauge, "Whether the latest poll of the Mihomo controller succeeded.");
  e.Sample({}, m.up ? 1.0 : 0.0);
  // A summary from an earlier poll is not passed off as current.
  if (!m.up) return;
  const auto& i = m.info;
  e.Family("tarvik_mihomo_mode", Kind::kGauge, "Mihomo proxy mode: 1 for the current one.");
  bool known = false;
  // All three are written each time, so a mode that was left drops to 0 instead of vanishing: with
  // global the values are 0, 1, 0.
  for (std::string_view mode : {"rule", "global", "direct"}) {
    known = known || mode == i.mode;
    e.Sample({{"mode", mode}}, mode == i.mode ? 1.0 : 0.0);
  }
  // Any other mode gets a series of its own with value 1.
  if (!known && !i.mode.empty()) e.Sample({{"mode", i.mode}}, 1.0);
  e.Family("tarvik_mihomo_connections", Kind::kGauge, "Connections open through Mihomo.");
  e.Sample({}, static_cast<double>(i.connections));
  e.Family("tarvik_mihomo_upload_bytes_per_second", Kind::kGauge, "Mihomo upload rate.");
  e.Sample({}, i.upBps);
  e.Family("tarvik_mihomo_download_bytes_per_second", Kind::kGauge, "Mihomo download rate.");
  e.Sample({}, i.downBps);
  e.Family("tarvik_mihomo_upload_bytes", Kind::kCounter, "Bytes uploaded through Mihomo since it started.");
  e.Sample({}, i.upTotal);
  e.Family("tarvik_mihomo_download_bytes", Kind::kCounter,
           "Bytes downloaded through Mihomo since it started.");
  e.Sample({}, i.downTotal);
  e.Family("tarvik_mihomo_group", Kind::kInfo, "Mihomo proxy group with its selected member.");
  for (const auto& g : i.groups) e.Sample({{"group", g.name}, {"selected", g.now}, {"type", g.type}}, 1.0);
}

}  // namespace

std::string EncodeScrape(const Scrape& s, ExpositionFormat f) {
  Exposition e(f);
  const collect::Totals& t = s.totals;
  encodeCPU(e, t.stat);
  encodeMemory(e, t.mem);
  encodeStorage(e, t);
  encodeNetwork(e, t.net);
  encodeLoad(e, t.load);
  encodeHwmon(e, t.hwmon);
  encodePower(e, t.power);
  encodeUname(e, t.uname);
  encodeGPU(e, t.gpu);
  // An unset section writes nothing, so a missing tarvik_mihomo_up differs from 0, which reports a
  // failed poll.
  if (s.mihomo) encodeMihomo(e, *s.mihomo);
  if (s.phones) {
    e.Family("tarvik_phones_connected", Kind::kGauge, "Metrics streams open, by cadence tier.");
    e.Sample({{"tier", "lan"}}, static_cast<uint64_t>(s.phones->fast));
    e.Sample({{"tier", "remote"}}, static_cast<uint64_t>(s.phones->slow));
  }
  return std::move(e).Finish();
}

// --- Sharing one sample -------------------------------------------------------------------------------

std::shared_ptr<const Scrape> Exporter::Sample() {
  // The first caller takes the sample without holding mu_; those that arrive meanwhile wait and
  // get the same result. Nothing is cached: a call after the landing starts a new sample.
  std::shared_ptr<Flight> f;
  {
    MutexLock lk(mu_);
    if (flight_) {
      // Waiters hold their own reference, since flight_ is cleared at the landing and may soon
      // point to the next one.
      f = flight_;
      waiting_++;
      while (!f->done) landed_.Wait(mu_);
      waiting_--;
      return f->result;
    }
    f = std::make_shared<Flight>();
    flight_ = f;
  }
  // The flight lands however the sample ends, so that no waiter is left behind.
  std::shared_ptr<const Scrape> result;
  try {
    result = std::make_shared<const Scrape>(take_());
  } catch (const std::exception& ex) {
    Logf("采样失败: {}", ex.what());
  } catch (...) {
    Log("采样失败");
  }
  MutexLock lk(mu_);
  // A failed sample leaves result null, and the waiters get that null too. Result and done are set
  // under the same lock as the reset, so a new caller sees either an open flight or none.
  f->result = result;
  f->done = true;
  flight_.reset();
  landed_.NotifyAll();
  return result;
}

size_t Exporter::Waiting() {
  MutexLock lk(mu_);
  return waiting_;
}

// The returned function shares ownership of totals but keeps hub and mihomo as plain pointers, so
// both must outlive it. A null pointer leaves its section of the Scrape unset.
Exporter::TakeFn AgentScrapes(std::shared_ptr<collect::TotalsSampler> totals, Hub* hub,
                              collect::Mihomo* mihomo) {
  return [totals = std::move(totals), hub, mihomo] {
    Scrape s;
    s.totals = totals->Sample(Clock::now());
    if (mihomo != nullptr) {
      auto [info, good] = mihomo->Snapshot();
      s.mihomo = Scrape::MihomoState{good, std::move(info)};
    }
    if (hub != nullptr) s.phones = hub->CountSubscribers();
    return s;
  };
}

void ServeMetrics(Exporter& e, httpd::ResponseWriter& w, httpd::Request& r) {
  auto s = e.Sample();
  if (!s) {
    httpd::WriteError(w, 500, "sampling failed");
    return;
  }
  ExpositionFormat f = NegotiateFormat(r.header.Get("Accept"));
  w.Header().Set("Content-Type", ContentType(f));
  w.WriteHeader(200);
  w.Write(EncodeScrape(*s, f));
}

}  // namespace tarvik::core
