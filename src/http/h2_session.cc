// HTTP/2 framing with libnghttp2: bytes go in through nghttp2_session_mem_recv and out through
// nghttp2_session_mem_send, all on the connection's loop thread. Each request stream gets an exchange and
// a handler thread once its body has arrived (or a window of it), so streams whose bodies never come hold
// no thread, only until their body deadline; response bodies are pulled by nghttp2 through a data provider
// that defers while the handler has nothing queued. Request bodies use manual flow control: window space is
// given back only as the handler reads, so a handler that does not read cannot make the server buffer more
// than a window.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/session.h"

namespace tarvik::httpd::detail {
namespace {

// Output produced per pump while the transport's queue is below this; the rest waits for OnWritten.
constexpr size_t kOutHighWater = 256 * 1024;
// Connection-level receive window: several streams may each fill their own 64 KiB window.
constexpr int32_t kConnWindow = 1 << 20;
// A handler starts once this much of its body is buffered, even before the body ends (the stream window
// is 64 KiB, so a larger body would wait for the handler to read).
constexpr uint64_t kDispatchAt = 32 * 1024;

struct h2Stream {
  int32_t id = 0;
  std::string method, path, authority;
  bool isHead = false;
  Headers header;
  size_t headerBytes = 0;
  bool tooLarge = false;
  std::shared_ptr<Exchange> ex;
  // The request while it waits for its body; its handler has not started.
  std::optional<Request> pending;
  bool bodyEnded = false;
  // Until the header block is complete (no exchange yet): when it must be; then: when the body must have
  // ended; once the response ended: when the client must have taken it.
  Clock::time_point due;
  uint64_t unconsumed = 0;  // body bytes received and not yet read by the handler
  bool discard = false;     // the response ended: further body bytes are dropped at once
  // Response side.
  bool noBody = false;
  std::string out;
  size_t outOff = 0;
  bool fin = false;
  bool deferred = false;
  uint64_t waitSeq = 0;
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool connectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

class h2Session final : public Session, public ExchangeOwner, public std::enable_shared_from_this<h2Session> {
 public:
  h2Session(Transport* t, std::shared_ptr<ServerCore> core, ConnInfo info)
      : t_(t), core_(std::move(core)), info_(std::move(info)) {}

  ~h2Session() override {
    if (s_ != nullptr) nghttp2_session_del(s_);
  }

  void Start() override {
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&s_, callbacks(), this, opt);
    nghttp2_option_del(opt);
    if (rv != 0) {
      s_ = nullptr;
      t_->Abort();
      return;
    }
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core_->maxStreams}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 1);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    pump();
  }

  void OnData(const char* p, size_t n) override {
    if (closed_ || closing_ || s_ == nullptr) return;
    inRecv_ = true;
    ssize_t rv = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(p), n);
    inRecv_ = false;
    if (closed_) return;
    if (rv < 0 || peerFailed_) {
      // A broken preface, a flood, or the client's GOAWAY with an error: nothing more to serve here.
      for (auto& [id, st] : streams_) {
        if (st->ex) st->ex->Abort();
      }
      pump();
      closeAfterWrites();
      return;
    }
    pump();
  }

  void OnWritten() override { pump(); }

  void OnDeadline() override {
    if (closed_ || s_ == nullptr) return;
    if (sawRequest_ && !streams_.empty()) {
      streamDeadline();
      return;
    }
    // No first request within the header time, or idle for the idle time.
    nghttp2_session_terminate_session(s_, NGHTTP2_NO_ERROR);
    pump();
    closeAfterWrites();
  }

  bool WantsRead() const override { return !closed_ && !closing_; }

  void BeginShutdown() override {
    if (closed_ || s_ == nullptr || shuttingDown_) return;
    shuttingDown_ = true;
    nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    pump();
  }

  void OnClosed() override {
    closed_ = true;
    for (auto& [id, st] : streams_) {
      if (st->ex) st->ex->Abort();
    }
  }

  void OnResponse(Exchange& ex, ResponsePart part) override {
    h2Stream* st = find(ex);
    if (st == nullptr) {
      ex.Abort();
      return;
    }
    if (part.head && !submitHead(*st, part)) {
      ex.Abort();
      return;
    }
    if (!st->noBody && !part.data.empty()) {
      if (st->outOff > 0) {
        st->out.erase(0, st->outOff);
        st->outOff = 0;
      }
      st->out += part.data;
    }
    if (part.fin) {
      st->fin = true;
      // The client must take the response within the write time; one that never opens its flow-control
      // window would otherwise keep the stream, and so the connection, for good.
      st->due = Clock::now() + core_->writeTimeout;
      armDeadline();
      // The handler is done: body bytes it left unread give their window back now.
      st->discard = true;
      if (st->unconsumed > 0) {
        consumeLater_.emplace_back(st->id, st->unconsumed);
        st->unconsumed = 0;
      }
    }
    if (part.broken) nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
    if (part.wait) {
      if (st->noBody || st->outOff == st->out.size()) {
        ex.Completed(part.seq);
      } else {
        st->waitSeq = part.seq;
      }
    }
    if (st->deferred && (st->fin || st->outOff < st->out.size())) {
      st->deferred = false;
      nghttp2_session_resume_data(s_, st->id);
    }
    if (!inRecv_) pump();
  }

  void OnStalled(Exchange& ex) override {
    h2Stream* st = find(ex);
    if (st == nullptr) return;
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    if (!inRecv_) pump();
  }

  void OnBodyRead(Exchange& ex, size_t n) override {
    h2Stream* st = find(ex);
    if (st == nullptr || st->discard || n == 0) return;
    n = static_cast<size_t>(std::min<uint64_t>(n, st->unconsumed));
    st->unconsumed -= n;
    consumeLater_.emplace_back(st->id, n);
    pump();
  }

 private:
  static nghttp2_session_callbacks* callbacks() {
    static nghttp2_session_callbacks* cbs = [] {
      nghttp2_session_callbacks* c = nullptr;
      nghttp2_session_callbacks_new(&c);
      nghttp2_session_callbacks_set_on_begin_headers_callback(c, onBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(c, onHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(c, onFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, onDataChunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(c, onStreamClose);
      return c;
    }();
    return cbs;
  }

  static h2Session* self(void* ud) { return static_cast<h2Session*>(ud); }

  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* me = self(ud);
    auto st = std::make_unique<h2Stream>();
    st->id = f->hd.stream_id;
    // The header block (with its CONTINUATION frames) must be complete within the header time.
    st->due = Clock::now() + me->core_->headerTimeout;
    nghttp2_session_set_stream_user_data(s, st->id, st.get());
    me->streams_[st->id] = std::move(st);
    if (me->sawRequest_) me->armDeadline();
    return 0;
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* st = static_cast<h2Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (st == nullptr) return 0;
    // Counted as HPACK sizes them (name + value + 32), so the limit means what it means on HTTP/1.1.
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > self(ud)->core_->maxHeaderBytes) {
      st->tooLarge = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->path = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (!n.empty() && n[0] != ':') {
      st->header.Add(n, v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    auto* me = self(ud);
    switch (f->hd.type) {
      case NGHTTP2_HEADERS: {
        auto* st = static_cast<h2Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
        if (st == nullptr) break;
        if (f->headers.cat == NGHTTP2_HCAT_REQUEST) me->startStream(*st, f->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) me->endBody(*st);
        break;
      }
      case NGHTTP2_DATA: {
        if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) break;
        auto* st = static_cast<h2Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
        if (st != nullptr) me->endBody(*st);
        break;
      }
      case NGHTTP2_GOAWAY:
        if (f->goaway.error_code != NGHTTP2_NO_ERROR) me->peerFailed_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* me = self(ud);
    auto* st = static_cast<h2Stream*>(nghttp2_session_get_stream_user_data(s, id));
    if (st == nullptr || !st->ex || st->discard) {
      me->consumeLater_.emplace_back(id, len);
      return 0;
    }
    st->ex->PushBody({reinterpret_cast<const char*>(data), len});
    st->unconsumed += len;
    if (st->pending && st->unconsumed >= kDispatchAt) me->dispatch(*st);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* me = self(ud);
    auto it = me->streams_.find(id);
    if (it == me->streams_.end()) return 0;
    h2Stream& st = *it->second;
    // RST_STREAM from the client, or the stream is simply complete: either way nobody waits for it now.
    if (st.ex) st.ex->Abort();
    if (st.unconsumed > 0) me->consumeLater_.emplace_back(id, st.unconsumed);
    me->streams_.erase(it);
    if (me->sawRequest_ && !me->closed_) {
      if (me->streams_.empty()) {
        me->t_->SetDeadline(me->core_->idleTimeout);
      } else {
        me->armDeadline();
      }
    }
    return 0;
  }

  h2Stream* find(Exchange& ex) {
    if (closed_ || s_ == nullptr) return nullptr;
    auto it = streams_.find(ex.Id());
    if (it == streams_.end() || it->second->ex.get() != &ex) return nullptr;
    return it->second.get();
  }

  void startStream(h2Stream& st, bool endStream) {
    sawRequest_ = true;
    bool isHead = st.isHead = st.method == "HEAD";
    st.ex = std::make_shared<Exchange>(t_->LoopPoster(), weak_from_this(), st.id, core_->ctx,
                                       core_->writeTimeout);
    if (st.tooLarge) {
      OnResponse(*st.ex, PlainReply(431, "431 Request Header Fields Too Large", isHead));
      return;
    }
    auto target = ParseTarget(st.path);
    if (!target) {
      OnResponse(*st.ex, PlainReply(400, "400 Bad Request", isHead));
      return;
    }
    Request req;
    req.method = std::move(st.method);
    req.path = std::move(target->first);
    req.rawQuery = std::move(target->second);
    req.header = std::move(st.header);
    // HTTP/2 carries the host in :authority; handlers find it where HTTP/1.1 puts it.
    if (!st.authority.empty() && !req.header.Has("Host")) req.header.Add("Host", st.authority);
    req.remoteAddr = info_.remoteAddr;
    req.peerCertDER = info_.peerCertDER;
    req.protoMajor = 2;
    st.pending = std::move(req);
    st.due = Clock::now() + core_->bodyTimeout;
    if (endStream) st.bodyEnded = true;
    armDeadline();
  }

  // Starts the handler of `st`'s request.
  void dispatch(h2Stream& st) {
    Request req = std::move(*st.pending);
    st.pending.reset();
    if (!core_->Dispatch(st.ex, std::move(req), load_)) {
      OnResponse(*st.ex, PlainReply(503, "503 Service Unavailable\n", st.isHead));
    }
  }

  void endBody(h2Stream& st) {
    st.bodyEnded = true;
    if (st.ex) st.ex->EndBody();
    if (st.pending) dispatch(st);
  }

  // A stream waits for the rest of its header block, for its body, or for the client to take its response.
  static bool waiting(const h2Stream& st) { return !st.ex || st.fin || (!st.bodyEnded && !st.discard); }

  // The transport's deadline, while requests are in progress, is the earliest time a stream waits for.
  void armDeadline() {
    std::optional<Clock::time_point> first;
    for (auto& [id, st] : streams_) {
      if (waiting(*st) && (!first || st->due < *first)) first = st->due;
    }
    if (first) {
      t_->SetDeadline(std::max(Duration::zero(), *first - Clock::now()));
    } else {
      t_->SetDeadline(std::nullopt);
    }
  }

  // Ends what is late: a header block still incomplete ends the connection (nothing else may come between
  // its frames); a response the client does not take is reset; a late body gets 408 when its handler has
  // not started, else a reset.
  void streamDeadline() {
    auto now = Clock::now();
    std::vector<h2Stream*> late;
    for (auto& [id, st] : streams_) {
      if (waiting(*st) && st->due <= now) late.push_back(st.get());
    }
    for (h2Stream* st : late) {
      if (!st->ex) {
        nghttp2_session_terminate_session(s_, NGHTTP2_PROTOCOL_ERROR);
        pump();
        closeAfterWrites();
        return;
      }
      if (st->fin) {
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        continue;
      }
      st->bodyEnded = true;
      if (st->pending) {
        st->pending.reset();
        OnResponse(*st->ex, PlainReply(408, "408 Request Timeout", st->isHead));
      } else {
        st->ex->EndBody(Error("httpd: request body timed out"));
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      }
    }
    armDeadline();
    pump();
  }

  bool submitHead(h2Stream& st, const ResponsePart& p) {
    st.noBody = p.noBody;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(p.header.Fields().size() + 2);
    fields.emplace_back(":status", std::to_string(p.status));
    for (const auto& [k, v] : p.header.Fields()) {
      if (!ValidFieldName(k)) continue;
      std::string name = lowerASCII(k);
      if (connectionSpecific(name)) continue;
      if (name == "content-length" && (p.contentLength || (p.noBody && !st.isHead))) continue;
      fields.emplace_back(std::move(name), CleanFieldValue(v));
    }
    if (p.contentLength) fields.emplace_back("content-length", std::to_string(*p.contentLength));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    bool endNow = p.noBody || (p.fin && p.data.empty());
    nghttp2_data_provider prd{};
    prd.source.ptr = &st;
    prd.read_callback = readBody;
    return nghttp2_submit_response(s_, st.id, nva.data(), nva.size(), endNow ? nullptr : &prd) == 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<h2Stream*>(source->ptr);
    size_t avail = st->out.size() - st->outOff;
    size_t n = std::min(length, avail);
    std::memcpy(buf, st->out.data() + st->outOff, n);
    st->outOff += n;
    if (st->outOff < st->out.size()) return static_cast<ssize_t>(n);
    st->out.clear();
    st->outOff = 0;
    if (st->waitSeq != 0) {
      st->ex->Completed(st->waitSeq);
      st->waitSeq = 0;
    }
    if (st->fin) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // Gives window back for consumed bytes, then writes what nghttp2 has to send.
  void pump() {
    if (closed_ || closing_ || inPump_ || s_ == nullptr) return;
    inPump_ = true;
    for (auto [id, n] : consumeLater_) nghttp2_session_consume(s_, id, n);
    consumeLater_.clear();
    std::string out;
    while (t_->Backlog() + out.size() < kOutHighWater) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(s_, &data);
      if (n < 0) {
        inPump_ = false;
        t_->Abort();
        return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    inPump_ = false;
    if (!out.empty()) t_->Write(out);
    if (!closed_ && !nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) closeAfterWrites();
  }

  void closeAfterWrites() {
    if (closing_ || closed_) return;
    closing_ = true;
    t_->CloseAfterWrites();
  }

  Transport* const t_;
  const std::shared_ptr<ServerCore> core_;
  const ConnInfo info_;
  nghttp2_session* s_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<h2Stream>> streams_;
  std::vector<std::pair<int32_t, size_t>> consumeLater_;
  const std::shared_ptr<ConnLoad> load_ = std::make_shared<ConnLoad>();
  bool sawRequest_ = false;  // until the first request's header, the header deadline of accept applies
  bool shuttingDown_ = false;
  bool peerFailed_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool inRecv_ = false;
  bool inPump_ = false;
};

}  // namespace

std::shared_ptr<Session> NewH2Session(Transport* t, std::shared_ptr<ServerCore> core, ConnInfo info) {
  return std::make_shared<h2Session>(t, std::move(core), std::move(info));
}

}  // namespace tarvik::httpd::detail
