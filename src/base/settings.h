// Where the agent's outside services are, and which trust its HTTP clients use to reach them: one value
// with the production defaults, built once by the entry routine and handed to the components that call
// out, which take it in their constructors. Tests point the addresses at loopback fakes, or keep the real
// names and add a test CA and fixed name resolutions. The command line does not change any of it.
#pragma once

#include <string>
#include <vector>

namespace tarvik {

struct Settings {
  // NetEase Cloud Music: the web API base, its site root (sent as "Referer"), and the domain that cover
  // images may be fetched from.
  std::string neteaseAPI = "https://music.163.com";
  std::string neteaseSite = "https://music.163.com/";
  std::string neteaseImageHost = "music.126.net";
  // The LRCLIB lyrics API base.
  std::string lrclibAPI = "https://lrclib.net";
  // Handed to Mihomo for delay tests: a public connectivity check that answers 204.
  std::string delayTestURL = "https://www.gstatic.com/generate_204";
  // The project's web address: the lyrics services are told who asks, as "tarvik (<address>)" in the
  // "User-Agent" (LRCLIB asks its clients to name themselves so).
  std::string projectURL = "https://github.com/pellmoor/tarvik-agent";

  // Trust anchors in place of the system store (a PEM file); empty uses the system store.
  std::string caFile;
  // Fixed name resolutions in libcurl's "host:port:address" form; empty resolves names as usual.
  std::vector<std::string> resolve;
};

}  // namespace tarvik
