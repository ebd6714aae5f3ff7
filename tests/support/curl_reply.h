// One curl run against a test server, kept as its status code, header block and body. Tests build the
// curl command (protocol, TLS and request options); RunCurl adds where the reply goes and runs it.
// Thread-safe: each call writes its own files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarvik::testing {

struct CurlReply {
  int status = 0;    // HTTP status; 0 when curl failed
  std::string head;  // the header block as curl wrote it with -D (status line included)
  std::string body;
  std::string err;  // curl's output when it exited non-zero (or did not end in time)

  // The value of the first header field named `name` (ASCII case ignored), without the spaces after the
  // colon; empty when there is none. The name must be followed directly by ':'.
  std::string Header(std::string_view name) const;
};

// Runs `args` (curl and its options) with "-D <file> -o <file> -w %{http_code}" and `url` appended, the
// two files inside `scratch`, and returns what came back.
CurlReply RunCurl(const TempDir& scratch, std::vector<std::string> args, const std::string& url);

}  // namespace tarvik::testing
