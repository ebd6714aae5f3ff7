/*
 * Works out where the controller is and builds the client around it. NewMihomo prefers the address
 * and secret it is given, fills each empty one from the configuration file, and passes both to the
 * constructor, which sets up the poller and the control calls over one endpoint.
 */
#include "collect/mihomo.h"

#include <fstream>

#include "base/strings.h"
#include "base/unicode.h"

namespace tarvik::collect {

MihomoConfig ParseMihomoConfig(const std::string& path) {
  MihomoConfig cfg;
  std::ifstream in(path, std::ios::binary);
  if (!in) return cfg;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = line;
    size_t colon = l.find(':');
    // Nested keys are indented; only top-level keys count.
    if (colon == std::string_view::npos || l.starts_with(' ') || l.starts_with('#')) continue;
    std::string_view key = TrimSpace(l.substr(0, colon));
    // The outer trim removes space that stood inside the quotes: the value `" abc "` gives abc.
    std::string_view value = TrimSpace(TrimChars(TrimSpace(l.substr(colon + 1)), "\"'"));
    if (key == "secret") {
      cfg.secret = std::string(value);
    } else if (key == "external-controller") {
      // The controller is always reached over loopback, whatever address it listens on; the port is
      // after the last ":" so that bracketed IPv6 listen addresses ("[::]:9090") work too.
      size_t last = value.rfind(':');
      if (last != std::string_view::npos) cfg.api = "http://127.0.0.1:" + std::string(value.substr(last + 1));
    }
  }
  return cfg;
}

std::shared_ptr<Mihomo> NewMihomo(const std::string& configPath, const std::string& api,
                                  const std::string& secret, MihomoSettings settings) {
  std::string useAPI = api, useSecret = secret;
  if (useAPI.empty() || useSecret.empty()) {
    MihomoConfig cfg = ParseMihomoConfig(configPath);
    if (useAPI.empty()) useAPI = cfg.api;
    if (useSecret.empty()) useSecret = cfg.secret;
  }
  // The address alone decides; an empty secret is accepted.
  if (useAPI.empty()) return nullptr;
  // std::make_shared could not reach the private constructor, but this friend function can.
  return std::shared_ptr<Mihomo>(new Mihomo(std::move(useAPI), std::move(useSecret), std::move(settings)));
}

// The callback captures this and uses poller_, which is declared before control_ and so outlives
// it. Deleted copying keeps the captured pointer valid.
Mihomo::Mihomo(std::string api, std::string secret, MihomoSettings settings)
    : endpoint_(std::move(api), std::move(secret)),
      poller_(endpoint_),
      control_(endpoint_, std::move(settings), [this] { poller_.RequestRefresh(); }) {}

}  // namespace tarvik::collect
