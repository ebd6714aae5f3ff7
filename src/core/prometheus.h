// The scrape endpoint for time-series databases (Prometheus, VictoriaMetrics, Mimir): what the agent
// samples, written in the Prometheus text exposition format 0.0.4 or, when the client asks for it, in
// OpenMetrics 1.0.0. Metric names and labels are node_exporter's where the quantity is the same, so its
// dashboards and alert rules work unchanged; what only this agent knows carries the "tarvik_" prefix.
//
// A scrape samples on the handler thread that serves it, through a sampler of its own: the hub's collector,
// its rate baselines and its cadence are never touched. Scrapes that arrive while a sample is being taken
// wait for it and share it. Exporter is thread-safe: `mu_` guards the flight in progress; the sampling
// itself runs outside the lock, and only one flight runs at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "collect/metrics.h"
#include "collect/mihomo.h"
#include "collect/totals_linux.h"
#include "core/hub.h"
#include "http/message.h"

namespace tarvik::core {

enum class ExpositionFormat { kText, kOpenMetrics };

// The format for an Accept header: OpenMetrics when an "application/openmetrics-text" range (version
// 1.0.0 or none) has a higher quality than anything that admits the text format, and comes first among
// equals; the text format otherwise, also for an empty or unparsable header.
ExpositionFormat NegotiateFormat(std::string_view accept);
// "text/plain; version=0.0.4; charset=utf-8" or "application/openmetrics-text; version=1.0.0; charset=utf-8".
std::string_view ContentType(ExpositionFormat f);

// Writes one exposition: families one after the other, each with its HELP and TYPE lines and its samples.
// Names are made valid (every byte outside [a-zA-Z0-9_:] becomes '_', a leading digit gets a '_' before
// it); label values are escaped (backslash, double quote, line feed) and invalid UTF-8 in them becomes
// U+FFFD. Values: the shortest text that reads back to the same number, "NaN", "+Inf", "-Inf".
class Exposition {
 public:
  enum class Kind { kCounter, kGauge, kInfo };
  struct Label {
    std::string_view name;
    std::string_view value;
  };

  explicit Exposition(ExpositionFormat f) : format_(f) {}

  // Starts a family. `name` is the family's base name: a counter's samples get "_total" added and an info
  // family's "_info" (in the text format the TYPE line names the sample, and info is declared a gauge).
  // The HELP and TYPE lines go out with the first sample, so a family without samples leaves nothing. A
  // family name used before (after the names are made valid) takes no samples: a family may appear only
  // once.
  void Family(std::string_view name, Kind kind, std::string_view help);
  // A sample of the current family. A later sample with the same labels as an earlier one of the family
  // is dropped, as a repeated series would be refused.
  void Sample(std::span<const Label> labels, double v);
  void Sample(std::span<const Label> labels, uint64_t v);
  void Sample(std::initializer_list<Label> labels, double v) {
    Sample(std::span(labels.begin(), labels.size()), v);
  }
  void Sample(std::initializer_list<Label> labels, uint64_t v) {
    Sample(std::span(labels.begin(), labels.size()), v);
  }
  // The whole text; OpenMetrics ends with "# EOF".
  std::string Finish() &&;

 private:
  bool startSample(std::span<const Label> labels);

  const ExpositionFormat format_;
  std::string out_;
  std::string name_;  // the current family's valid base name
  Kind kind_ = Kind::kGauge;
  std::string help_;
  bool headerDone_ = false;
  bool skipping_ = true;  // no family yet, or a repeated one
  // A set of texts held as (offset, length) in an append-only buffer that the caller owns and passes in;
  // open addressing over their hashes. Cheaper than a set of strings: nothing is copied, and one scrape
  // checks a few hundred series.
  class TextSet {
   public:
    void Clear();
    bool Contains(std::string_view text, const std::string& buf) const;
    // Adds buf[at, at + len), which must be in `buf` already and stay there unchanged. Requires: that text
    // is not in the set yet.
    void Add(const std::string& buf, size_t at, size_t len);

   private:
    struct entry {
      size_t hash;
      size_t at;
      size_t len;
    };
    void place(size_t k);
    std::vector<entry> entries_;
    std::vector<uint32_t> slots_;  // entry index + 1, 0 when free; the size is 0 or a power of two
  };

  std::string names_;  // every family name so far, run together
  TextSet families_;   // over names_
  TextSet series_;     // label texts of the current family's samples, over out_
  std::string line_;   // scratch: the label text of one sample
};

// What one scrape reports.
struct Scrape {
  collect::Totals totals;
  struct MihomoState {
    bool up = false;  // the client's latest poll reached the controller
    collect::MihomoInfo info;
  };
  std::optional<MihomoState> mihomo;       // absent when no controller is configured
  std::optional<Hub::Subscribers> phones;  // streams per tier; absent without a hub
};

// The exposition of `s`.
std::string EncodeScrape(const Scrape& s, ExpositionFormat f);

class Exporter {
 public:
  using TakeFn = std::function<Scrape()>;

  // `take` produces a fresh scrape; it is called by one thread at a time.
  explicit Exporter(TakeFn take) : take_(std::move(take)) {}

  // A scrape taken now, or the one another caller is taking at this moment. Null only when `take` threw.
  std::shared_ptr<const Scrape> Sample() EXCLUDES(mu_);
  // Callers waiting for another's sample right now (for tests of the sharing).
  size_t Waiting() EXCLUDES(mu_);

 private:
  // One sample being taken, shared by the caller taking it and those waiting for it. Its fields are
  // guarded by the exporter's mu_.
  struct Flight {
    bool done = false;
    std::shared_ptr<const Scrape> result;
  };

  const TakeFn take_;
  Mutex mu_;
  CondVar landed_;                                  // signalled when a flight is done
  std::shared_ptr<Flight> flight_ GUARDED_BY(mu_);  // the sample in progress, if any
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

// The running agent's scrapes: the kernel through `totals`, the stream counts of `hub` and the summary of
// `mihomo`. `hub` and `mihomo` may be null; what is not null must outlive the function.
Exporter::TakeFn AgentScrapes(std::shared_ptr<collect::TotalsSampler> totals, Hub* hub,
                              collect::Mihomo* mihomo);

// GET /metrics, behind the token guard: samples (or shares a sample), then answers 200 with the
// negotiated format; 500 when no sample could be taken.
void ServeMetrics(Exporter& e, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace tarvik::core
