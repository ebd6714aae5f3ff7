/*
 * Runs curl with the header block and body sent to two scratch files, so that the status code
 * comes back on the process's output. The files are read once RunProcess() has returned, and
 * Header() searches the stored header block.
 */
#include "tests/support/curl_reply.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "tests/support/child_process.h"

namespace tarvik::testing {

std::string CurlReply::Header(std::string_view name) const {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // For "Host" the colon must stand at index 4, so "Hostname: x" is skipped, as are the status
    // line and the empty last line.
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    if (strncasecmp(line.c_str(), std::string(name).c_str(), name.size()) != 0) continue;
    size_t v = line.find_first_not_of(' ', name.size() + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

CurlReply RunCurl(const TempDir& scratch, std::vector<std::string> args, const std::string& url) {
  // One counter for the whole binary, so replies never share files, whichever directory they use.
  static std::atomic<int> n{0};
  // The atomic increment gives concurrent calls different numbers.
  int k = n++;
  std::string hf = scratch / ("curl-head-" + std::to_string(k)),
              bf = scratch / ("curl-body-" + std::to_string(k));
  args.insert(args.end(), {"-D", hf, "-o", bf, "-w", "%{http_code}", url});
  auto r = RunProcess(args);
  CurlReply out;
  out.head = ReadFileText(hf);
  out.body = ReadFileText(bf);
  if (r.exitCode == 0) {
    out.status = std::atoi(r.output.c_str());
  } else {
    out.err = r.output;
  }
  return out;
}

}  // namespace tarvik::testing
