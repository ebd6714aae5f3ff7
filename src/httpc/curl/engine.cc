// The libcurl transfer engine, built as the module tarvik-httpc.so (see httpc/engine.h). Each transfer runs
// on its own easy handle through a multi handle, so that the caller's cancellation wakes curl_multi_poll at
// once (curl_multi_wakeup) instead of at libcurl's next progress tick. Only the factory is exported; the
// module uses nothing of the agent's own libraries, only the plain types of httpc/client.h.
#include "httpc/engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvik::httpc {
namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool appendList(List& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return std::ranges::equal(h.first, name, [&](char a, char b) { return lower(a) == lower(b); });
  });
}

size_t onHeaderData(char* ptr, size_t size, size_t n, void* userdata) {
  size_t len = size * n;
  return static_cast<TransferSink*>(userdata)->HeaderLine(std::string_view(ptr, len)) ? len : 0;
}

size_t onBodyData(char* ptr, size_t size, size_t n, void* userdata) {
  size_t len = size * n;
  return static_cast<TransferSink*>(userdata)->Body(std::string_view(ptr, len)) ? len : 0;
}

Outcome failed(std::string text) { return {Outcome::Kind::kFailed, std::move(text)}; }

// DNS answers and TLS sessions sit in a share object, each under its own lock (libcurl calls the lock
// functions from whichever thread runs a transfer). Open connections live in a multi handle's connection
// cache, which libcurl does not let several threads share: so a few easy + multi pairs are kept, each used
// by one transfer at a time, and their connections stay open for the next transfer that takes the pair.
class CurlPool final : public Pool {
 public:
  CurlPool() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~CurlPool() override {
    idle_.clear();  // the handles go before the share they point at
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  Outcome Perform(const ClientOptions& o, const Request& req, TransferSink& sink) override;

 private:
  // Idle pairs kept; more concurrent transfers make pairs of their own and drop them afterwards.
  static constexpr size_t kKeep = 4;

  struct Pair {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
  };

  // An idle pair, or a new one (null handles when libcurl cannot make them).
  Pair take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        Pair p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return {std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()),
            std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init())};
  }
  void give(Pair p) {
    if (!p.easy || !p.multi) return;
    // The options point into the finished call's memory: they go, while the multi's open connections,
    // the TLS sessions and DNS entries stay.
    curl_easy_reset(p.easy.get());
    std::lock_guard lk(mu_);
    if (idle_.size() < kKeep) idle_.push_back(std::move(p));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<CurlPool*>(p)->locks_[size_t(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<CurlPool*>(p)->locks_[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<Pair> idle_;  // guarded by mu_
};

Outcome CurlPool::Perform(const ClientOptions& o, const Request& req, TransferSink& sink) {
  if (sink.Canceled()) return {Outcome::Kind::kCanceled, {}};
  Pair handles = take();
  // The pair goes back to the pool however the transfer ends; it is never in a multi by then.
  struct giveBack {
    CurlPool& pool;
    Pair& h;
    ~giveBack() { pool.give(std::move(h)); }
  } back{*this, handles};
  if (!handles.easy || !handles.multi) return failed("curl: initialisation failed");
  CURL* e = handles.easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  if (share_ != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from resolver timeouts in a threaded process
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderData);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(&sink));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  if (o.timeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(o.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(ms));
  }
  if (!o.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
  if (!o.caPEM.empty()) {
    curl_blob blob{const_cast<char*>(o.caPEM.data()), o.caPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  constexpr const char* kNoMemory = "out of memory building the request";
  List resolve;
  for (const auto& r : o.resolve) {
    if (!appendList(resolve, r)) return failed(kNoMemory);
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
  List headers;
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(req.headers, name) && !appendList(headers, std::string(name) + ":"))
      return failed(kNoMemory);
  }
  for (const auto& [name, value] : req.headers) {
    std::string item = value.empty() ? name + ";" : name + ": " + value;
    if (!appendList(headers, item)) return failed(kNoMemory);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  CURLM* m = handles.multi.get();
  if (curl_multi_add_handle(m, e) != CURLM_OK) return failed("curl: cannot start the transfer");
  bool canceled = false;
  std::string multiErr;
  // Wakes curl_multi_poll below from the cancelling thread (or the deadline timer).
  sink.OnCancel([m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      multiErr = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    if (sink.Canceled()) {
      canceled = true;
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multiErr = curl_multi_strerror(mc);
      break;
    }
    if (sink.Canceled()) {
      canceled = true;
      break;
    }
  }
  sink.ClearOnCancel();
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

  if (canceled) return {Outcome::Kind::kCanceled, {}};
  if (!multiErr.empty()) return failed("curl: " + multiErr);
  if (!finished) return failed("curl: transfer did not finish");
  if (code != CURLE_OK) return failed(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code));
  return {};
}

class CurlEngine final : public Engine {
 public:
  // libcurl wants curl_global_init once per process before any other call; the factory's static makes
  // that happen once.
  CurlEngine() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  std::unique_ptr<Pool> NewPool() override { return std::make_unique<CurlPool>(); }
};

}  // namespace
}  // namespace tarvik::httpc

extern "C" __attribute__((visibility("default"))) tarvik::httpc::Engine* tarvik_httpc_engine(unsigned abi) {
  if (abi != tarvik::httpc::kEngineABI) return nullptr;
  static tarvik::httpc::CurlEngine engine;
  return &engine;
}
