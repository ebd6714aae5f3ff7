/*
 * Drives Router through a table of method and path pairs, recording each reply in memory, and
 * checks lookup, order and replacement in Headers. Handlers made by `say` answer with their own
 * text and the request method, so the recorded body shows which one ran.
 */
#include <gtest/gtest.h>

#include "http/router.h"

namespace tarvik::httpd {
namespace {

class recorder : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    // Status 0 means none was set, so the first call wins, as ResponseWriter requires.
    if (status == 0) status = s;
  }
  bool Write(std::string_view d) override {
    // Takes effect only when no status was set: the 404 from WriteError stays, while a handler
    // that just writes gets 200.
    WriteHeader(200);
    body += d;
    return true;
  }
  bool Flush() override { return true; }

  Headers header;
  int status = 0;
  std::string body;
};

TEST(Router, MatchesMethodAndExactPath) {
  Router r;
  auto say = [](std::string text) {
    // Captures `text` by value, since the returned handler outlives this call.
    return [text](ResponseWriter& w, Request& req) { w.Write(text + " " + req.method); };
  };
  r.Handle("GET", "/api/stream", say("stream"));
  r.Handle("POST", "/api/enroll", say("enroll"));
  r.Handle("GET", "/both", say("get"));
  r.Handle("POST", "/both", say("post"));

  struct tc {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  const tc cases[] = {
      {"GET", "/api/stream", 200, "stream GET", ""},
      {"HEAD", "/api/stream", 200, "stream HEAD", ""},  // HEAD runs the GET handler
      {"POST", "/api/stream", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"OPTIONS", "/api/stream", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/api/enroll", 405, "Method Not Allowed\n", "POST"},
      {"HEAD", "/api/enroll", 405, "Method Not Allowed\n", "POST"},
      {"DELETE", "/both", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"POST", "/both", 200, "post POST", ""},
      {"GET", "/api/streams", 404, "404 page not found\n", ""},
      {"GET", "/api/stream/", 404, "404 page not found\n", ""},
      {"GET", "/API/stream", 404, "404 page not found\n", ""},
      {"get", "/api/stream", 405, "Method Not Allowed\n", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Fresh for each row, as the first status would otherwise stick and bodies would run together.
    recorder w;
    Request req;
    req.method = c.method;
    req.path = c.path;
    r(w, req);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // Get returns empty text for a missing field, so rows with an empty `allow` expect no Allow
    // value.
    EXPECT_EQ(w.header.Get("Allow"), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("Content-Type", "a");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("X-A"), "1");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-A", "3");  // replaces both, at the place of the first
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0], (Headers::Field{"x-A", "3"}));
  EXPECT_EQ(h.Fields()[1].first, "Content-Type");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace tarvik::httpd
