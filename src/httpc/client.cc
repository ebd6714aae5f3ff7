#include "httpc/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace tarvik::httpc {
namespace {

// libcurl wants curl_global_init once per process before any other call, and it is not thread-safe itself.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimHeaderSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFoldASCII(h.first, name); });
}

// State of one transfer, shared with libcurl's callbacks on the calling thread.
struct Transfer {
  Response resp;
  std::optional<size_t> limit;
  const HeadFunc* onHead = nullptr;
  const LineFunc* onLine = nullptr;  // set for streamed bodies
  bool headDone = false;
  bool stopped = false;  // a limit or a callback ended the transfer on purpose
  std::string partial;   // streamed bytes after the last LF

  // Runs once the final (non-1xx) header block is complete. Returns false to stop the transfer.
  bool finishHead() {
    if (headDone) return true;
    headDone = true;
    if (resp.reason.empty()) resp.reason = std::string(StandardReason(resp.status));
    if (onHead && *onHead && !(*onHead)(resp)) {
      stopped = true;
      return false;
    }
    return true;
  }

  bool deliverLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!(*onLine)(line)) {
      stopped = true;
      return false;
    }
    return true;
  }

  // Splits streamed bytes at LF; a line split across chunks is joined in `partial`.
  bool feedLines(std::string_view data) {
    for (;;) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(data);
        return true;
      }
      bool more;
      if (partial.empty()) {
        more = deliverLine(data.substr(0, nl));
      } else {
        partial.append(data.substr(0, nl));
        std::string line = std::move(partial);
        partial.clear();
        more = deliverLine(line);
      }
      if (!more) return false;
      data.remove_prefix(nl + 1);
    }
  }
};

size_t onHeaderData(char* ptr, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  std::string_view line(ptr, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply or the final one. Only the last block counts.
    t->resp.headers.clear();
    t->resp.reason.clear();
    t->resp.status = 0;
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trimHeaderSpace(rest);
    size_t sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    int status = 0;
    for (char c : code) {
      if (c < '0' || c > '9' || status > 999) break;
      status = status * 10 + (c - '0');
    }
    t->resp.status = status;
    if (sp != std::string_view::npos) t->resp.reason = std::string(trimHeaderSpace(rest.substr(sp + 1)));
    return len;
  }
  std::string_view trimmed = trimHeaderSpace(line);
  if (trimmed.empty()) {
    if (t->resp.status >= 200 && !t->finishHead()) return 0;  // a short count makes libcurl stop
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->resp.headers.empty()) {
    // Obsolete line folding: the line continues the previous header's value.
    t->resp.headers.back().second += " ";
    t->resp.headers.back().second += trimmed;
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(trimHeaderSpace(trimmed.substr(0, colon))),
                                 std::string(trimHeaderSpace(trimmed.substr(colon + 1))));
  }
  return len;
}

size_t onBodyData(char* ptr, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  if (!t->finishHead()) return 0;
  std::string_view data(ptr, len);
  if (t->onLine) return t->feedLines(data) ? len : 0;
  if (t->limit) {
    size_t room = *t->limit - t->resp.body.size();
    if (len > room) {
      t->resp.body.append(data.substr(0, room));
      t->resp.truncated = true;
      t->stopped = true;
      return 0;
    }
  }
  t->resp.body.append(data);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Result<void> appendList(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (!next) return Error("out of memory building the request");
  (void)list.release();
  list.reset(next);
  return Ok();
}

}  // namespace

// What the transfers of one Client share. DNS answers and TLS sessions sit in a share object, each under
// its own lock (libcurl calls the lock functions from whichever thread runs a transfer). Open connections
// live in a multi handle's connection cache, which libcurl does not let several threads share: so a few
// easy + multi pairs are kept, each used by one transfer at a time, and their connections stay open for the
// next transfer that takes the pair.
struct Client::pool {
  // Idle pairs kept; more concurrent transfers make pairs of their own and drop them afterwards.
  static constexpr size_t kKeep = 4;

  struct pair {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
  };

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex mu;
  std::vector<pair> idle;  // guarded by mu

  pool() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~pool() {
    idle.clear();  // the handles go before the share they point at
    if (share != nullptr) curl_share_cleanup(share);
  }
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  // An idle pair, or a new one (null handles when libcurl cannot make them).
  pair take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        pair p = std::move(idle.back());
        idle.pop_back();
        return p;
      }
    }
    return {std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()),
            std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init())};
  }
  void give(pair p) {
    // The options point into the finished call's memory: they go, while the multi's open connections,
    // the TLS sessions and DNS entries stay.
    curl_easy_reset(p.easy.get());
    std::lock_guard lk(mu);
    if (idle.size() < kKeep) idle.push_back(std::move(p));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<pool*>(p)->locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<pool*>(p)->locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

namespace {

Result<Response> perform(const ClientOptions& o, Client::pool& pl, const Context& ctx, const Request& req,
                         Transfer& t) {
  if (ctx.Done()) return ctx.Err();
  globalInit();
  auto handles = pl.take();
  if (!handles.easy || !handles.multi) return Error("curl: initialisation failed");
  // The pair goes back to the pool however the transfer ends; it is never in a multi by then.
  struct giveBack {
    Client::pool& pl;
    Client::pool::pair& h;
    ~giveBack() { pl.give(std::move(h)); }
  } back{pl, handles};
  CURL* e = handles.easy.get();
  CURLSH* share = pl.share;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  if (share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from resolver timeouts in a threaded process
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderData);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (o.timeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(o.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(ms));
  }
  if (!o.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
  if (!o.caPEM.empty()) {
    curl_blob blob{const_cast<char*>(o.caPEM.data()), o.caPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  std::unique_ptr<curl_slist, ListDeleter> resolve;
  for (const auto& r : o.resolve) {
    if (auto res = appendList(resolve, r); !res) return res.error();
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  if (!o.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Only the headers the caller names go out: libcurl's own Accept, Expect and form Content-Type are
  // switched off ("Name:" removes a header, "Name;" sends one with an empty value).
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(req.headers, name)) {
      if (auto res = appendList(headers, std::string(name) + ":"); !res) return res.error();
    }
  }
  for (const auto& [name, value] : req.headers) {
    std::string item = value.empty() ? name + ";" : name + ": " + value;
    if (auto res = appendList(headers, item); !res) return res.error();
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  CURLM* m = handles.multi.get();
  if (curl_multi_add_handle(m, e) != CURLM_OK) return Error("curl: cannot start the transfer");
  bool canceled = false;
  std::string multiErr;
  {
    // Wakes curl_multi_poll below from the cancelling thread (or the deadline timer).
    CancelRegistration reg = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multiErr = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) break;
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multiErr = curl_multi_strerror(mc);
        break;
      }
      if (ctx.Done()) {
        canceled = true;
        break;
      }
    }
    reg.Reset();
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      code = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(m, e);

  if (canceled) return ctx.Err();
  if (!multiErr.empty()) return Error("curl: " + multiErr);
  if (!finished) return Error("curl: transfer did not finish");
  if (code != CURLE_OK && !t.stopped) {
    if (errbuf[0] != '\0') return Error(errbuf);
    return Error(curl_easy_strerror(code));
  }
  if (!t.stopped) {
    if (!t.finishHead()) return std::move(t.resp);
    if (t.onLine && !t.partial.empty()) {
      std::string last = std::move(t.partial);
      t.partial.clear();
      t.deliverLine(last);
    }
  }
  if (t.resp.reason.empty()) t.resp.reason = std::string(StandardReason(t.resp.status));
  return std::move(t.resp);
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  globalInit();
  pool_ = std::make_shared<pool>();
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  Transfer t;
  t.limit = req.bodyLimit;
  return perform(options_, *pool_, ctx, req, t);
}

Result<Response> Client::Stream(const Context& ctx, const Request& req, const HeadFunc& onHead,
                                const LineFunc& onLine) const {
  Transfer t;
  t.onHead = &onHead;
  t.onLine = &onLine;
  return perform(options_, *pool_, ctx, req, t);
}

std::string StatusText(int code, std::string_view reason) {
  if (reason.empty()) reason = StandardReason(code);
  if (reason.empty()) return fmt::format("{}", code);
  return fmt::format("{} {}", code, reason);
}

}  // namespace tarvik::httpc
