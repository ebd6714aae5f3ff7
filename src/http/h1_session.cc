// HTTP/1.1 framing: Beast's request parser is fed the plaintext bytes as they arrive (no Asio stream in
// sight), and responses are serialized here. One request at a time per connection; pipelined requests
// wait in the input buffer. A request's handler starts once its body has arrived (or a window of it), so a
// client that withholds its body holds no handler thread, only its connection until the body deadline.
// While a handler runs, the connection keeps reading (up to a bound) so that a client that goes away is
// noticed at once and the request's Context ends.

// GCC 12 reports a boost::optional inside Beast's parser as maybe-uninitialized in sanitizer builds (a
// false positive in the library's code).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <fmt/format.h>

#include <optional>

#include "base/http_status.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "http/session.h"

namespace tarvik::httpd::detail {
namespace {

namespace bhttp = boost::beast::http;
using parser = bhttp::request_parser<bhttp::buffer_body>;

// Body bytes handed to the exchange and not yet read by the handler; reading from the client pauses there.
constexpr uint64_t kBodyWindow = 64 * 1024;
constexpr size_t kBodyChunk = 16 * 1024;
// A chunk-size line (size plus extensions) longer than this is refused: the parser needs the whole line
// before it moves on, so an endless one would otherwise sit in the input buffer for good.
constexpr size_t kMaxChunkLine = 4096;

std::string_view view(boost::core::string_view s) { return {s.data(), s.size()}; }

class h1Session final : public Session, public ExchangeOwner, public std::enable_shared_from_this<h1Session> {
 public:
  h1Session(Transport* t, std::shared_ptr<ServerCore> core, ConnInfo info)
      : t_(t),
        core_(std::move(core)),
        info_(std::move(info)),
        maxBuffered_(std::max<size_t>(64 * 1024, core_->maxHeaderBytes + 4096)) {}

  void Start() override {}

  void OnData(const char* p, size_t n) override {
    if (closing_ || closed_) return;
    in_.append(p, n);
    if (state_ == kIdle) {
      state_ = kHeader;
      if (!first_) t_->SetDeadline(core_->headerTimeout);
    }
    process();
  }

  void OnWritten() override {}

  void OnDeadline() override {
    if (state_ != kActive) {
      // Header or idle time is up: close without a reply (with close_notify, so clients see a clean end).
      closeAfterWrites();
      return;
    }
    if (bodyDone_) return;
    // The body did not arrive in time.
    if (!dispatched_) {
      reject(408, "408 Request Timeout");
      return;
    }
    ex_->EndBody(Error("httpd: request body timed out"));
    t_->Abort();
  }
  bool WantsRead() const override { return !closing_ && !closed_ && in_.size() - inOff_ < maxBuffered_; }

  void BeginShutdown() override {
    shuttingDown_ = true;
    if (state_ == kIdle) closeAfterWrites();
  }

  void OnClosed() override {
    closed_ = true;
    if (ex_) ex_->Abort();
    ex_.reset();
  }

  void OnStalled(Exchange& ex) override {
    if (!closed_ && &ex == ex_.get()) t_->Abort();
  }

  void OnResponse(Exchange& ex, ResponsePart part) override {
    if (closed_ || closing_ || &ex != ex_.get() || responseDone_) {
      ex.Abort();
      return;
    }
    std::string out;
    if (part.head) writeHead(part, out);
    if (!noBody_ && !part.data.empty()) {
      std::string_view d = part.data;
      if (declared_) {
        uint64_t room = bodySent_ < *declared_ ? *declared_ - bodySent_ : 0;
        if (d.size() > room) {
          d = d.substr(0, room);
          closeAfter_ = true;
        }
      }
      bodySent_ += d.size();
      if (chunked_ && !d.empty()) {
        out += fmt::format("{:x}\r\n", d.size());
        out += d;
        out += "\r\n";
      } else {
        out += d;
      }
    }
    if (part.fin) {
      responseDone_ = true;
      if (declared_ && bodySent_ != *declared_) closeAfter_ = true;
      if (part.broken) {
        // The handler failed mid-reply: no final chunk, the client sees a cut-off response.
        closeAfter_ = true;
      } else if (chunked_) {
        out += "0\r\n\r\n";
      }
    }
    std::function<void(bool)> done;
    if (part.wait) {
      done = [ex = ex_, seq = part.seq](bool ok) {
        if (ok) {
          ex->Completed(seq);
        } else {
          ex->Abort();
        }
      };
    }
    t_->Write(out, std::move(done));
    if (part.fin && !inProcess_) process();
  }

  void OnBodyRead(Exchange& ex, size_t n) override {
    if (closed_ || closing_ || &ex != ex_.get()) return;
    bodyConsumed_ += n;
    if (expectContinue_ && !continueSent_ && !headSent_ && !bodyDone_) {
      continueSent_ = true;
      t_->Write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!inProcess_) process();
  }

 private:
  enum State { kIdle, kHeader, kActive };

  // A parser exists from a request's first byte until its body is read: a connection between requests,
  // or one whose response goes on for long (an event stream), holds none.
  void newParser() {
    headerBytes_ = 0;
    parser_ = std::make_unique<parser>();
    parser_->header_limit(static_cast<std::uint32_t>(core_->maxHeaderBytes));
    parser_->body_limit(boost::none);  // the handler decides how much body it reads
    parser_->eager(false);
  }

  void process() {
    inProcess_ = true;
    while (!closing_ && !closed_) {
      if (state_ == kHeader) {
        if (!readHeader()) break;
        continue;
      }
      if (state_ == kActive) {
        feedBody();
        if (responseDone_ && nextRequest()) continue;
      }
      break;
    }
    inProcess_ = false;
    if (inOff_ > 0 && inOff_ == in_.size()) {
      std::string().swap(in_);  // all taken: the memory goes back while the connection waits
      inOff_ = 0;
    } else if (inOff_ > 32 * 1024) {
      in_.erase(0, inOff_);
      inOff_ = 0;
    }
    if (!closed_) t_->ResumeReading();
  }

  // Parses the request header from the buffered input; true once an exchange started.
  bool readHeader() {
    size_t avail = in_.size() - inOff_;
    if (avail == 0) return false;
    if (!parser_) newParser();
    boost::beast::error_code ec;
    size_t used = parser_->put(boost::asio::buffer(in_.data() + inOff_, avail), ec);
    inOff_ += used;
    // The limit counts the whole header as sent, however the parser takes it in (it consumes line by
    // line once the start line is through, so its own limit applies to what is left).
    headerBytes_ += used;
    if (ec == bhttp::error::need_more) {
      if (headerBytes_ + (avail - used) > core_->maxHeaderBytes) reject(431, "431 Request Header Fields Too Large");
      return false;
    }
    if (ec == bhttp::error::header_limit) {
      reject(431, "431 Request Header Fields Too Large");
      return false;
    }
    if (ec) {
      reject(400, "400 Bad Request");
      return false;
    }
    if (headerBytes_ > core_->maxHeaderBytes) {
      reject(431, "431 Request Header Fields Too Large");
      return false;
    }
    if (!parser_->is_header_done()) return used > 0;
    return startExchange();
  }

  // Answers a request the server refuses by itself, then closes the connection.
  void reject(int status, std::string_view body) {
    auto part = PlainReply(status, body, false);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StandardReason(status));
    for (const auto& [k, v] : part.header.Fields()) out += k + ": " + v + "\r\n";
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    out += body;
    t_->Write(out);
    closeAfterWrites();
  }

  bool startExchange() {
    t_->SetDeadline(std::nullopt);
    first_ = false;
    auto& m = parser_->get();
    auto target = ParseTarget(view(m.target()));
    if (!target) {
      reject(400, "400 Bad Request");
      return false;
    }
    Request req;
    req.method = std::string(view(m.method_string()));
    req.path = std::move(target->first);
    req.rawQuery = std::move(target->second);
    for (const auto& f : m) req.header.Add(view(f.name_string()), view(f.value()));
    req.remoteAddr = info_.remoteAddr;
    req.peerCertDER = info_.peerCertDER;
    req.protoMajor = 1;

    http11_ = m.version() >= 11;
    keepAlive_ = http11_ && m.keep_alive() && !shuttingDown_;
    expectContinue_ = http11_ && EqualFoldASCII(view(m[bhttp::field::expect]), "100-continue");
    isHead_ = req.method == "HEAD";
    bodyPushed_ = bodyConsumed_ = bodySent_ = 0;
    bodyDone_ = responseDone_ = headSent_ = continueSent_ = closeAfter_ = broken_ = noBody_ = chunked_ =
        dispatched_ = false;
    declared_.reset();
    state_ = kActive;
    ex_ = std::make_shared<Exchange>(t_->LoopPoster(), weak_from_this(), ++requests_, core_->ctx,
                                     core_->writeTimeout);
    req_ = std::move(req);
    if (parser_->is_done()) {
      bodyDone_ = true;
      parser_.reset();
      ex_->EndBody();
      dispatch();
    } else {
      t_->SetDeadline(core_->bodyTimeout);
      // The body is read before the handler starts, so a client waiting for "100 Continue" gets it now.
      if (expectContinue_) {
        continueSent_ = true;
        t_->Write("HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    return true;
  }

  // Starts the handler of the request in progress.
  void dispatch() {
    dispatched_ = true;
    if (!core_->Dispatch(ex_, std::move(req_), load_)) {
      OnResponse(*ex_, PlainReply(503, "503 Service Unavailable\n", isHead_));
    }
  }

  // Moves body bytes from the input into the exchange, up to the window; starts the handler once the
  // body is complete or fills the window.
  void feedBody() {
    while (!bodyDone_ && bodyPushed_ - bodyConsumed_ < kBodyWindow) {
      size_t avail = in_.size() - inOff_;
      if (avail == 0) break;
      char tmp[kBodyChunk];
      auto& b = parser_->get().body();
      b.data = tmp;
      b.size = sizeof tmp;
      boost::beast::error_code ec;
      size_t used = parser_->put(boost::asio::buffer(in_.data() + inOff_, avail), ec);
      inOff_ += used;
      size_t got = sizeof tmp - b.size;
      if (got > 0) {
        ex_->PushBody({tmp, got});
        bodyPushed_ += got;
      }
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (!ec && used == 0 && got == 0 && avail - used > kMaxChunkLine) ec = bhttp::error::bad_chunk;
      if (ec) {
        if (!dispatched_) {
          reject(400, "400 Bad Request");
          return;
        }
        ex_->EndBody(Error("httpd: malformed request body"));
        bodyDone_ = true;
        broken_ = true;
        break;
      }
      if (parser_->is_done()) {
        bodyDone_ = true;
        ex_->EndBody();
      }
      if (used == 0 && got == 0) break;
    }
    if (bodyDone_) {
      parser_.reset();
      t_->SetDeadline(std::nullopt);
    }
    if (!dispatched_ && (bodyDone_ || bodyPushed_ - bodyConsumed_ >= kBodyWindow)) dispatch();
  }

  // After a finished response: readies the next request; false when there is nothing to parse now.
  bool nextRequest() {
    if (closeAfter_ || !keepAlive_ || !bodyDone_ || broken_ || shuttingDown_) {
      closeAfterWrites();
      return false;
    }
    ex_.reset();
    state_ = kIdle;
    if (in_.size() > inOff_) {
      state_ = kHeader;
      t_->SetDeadline(core_->headerTimeout);
      return true;
    }
    t_->SetDeadline(core_->idleTimeout);
    return false;
  }

  void closeAfterWrites() {
    if (closing_) return;
    closing_ = true;
    t_->CloseAfterWrites();
  }

  void writeHead(const ResponsePart& p, std::string& out) {
    headSent_ = true;
    noBody_ = p.noBody;
    std::string_view reason = StandardReason(p.status);
    if (reason.empty()) {
      out += fmt::format("HTTP/1.1 {} status code {}\r\n", p.status, p.status);
    } else {
      out += fmt::format("HTTP/1.1 {} {}\r\n", p.status, reason);
    }
    std::string declared;
    for (const auto& [k, v] : p.header.Fields()) {
      if (!ValidFieldName(k) || EqualFoldASCII(k, "Transfer-Encoding")) continue;
      if (EqualFoldASCII(k, "Content-Length")) {
        if (p.contentLength || (noBody_ && !isHead_)) continue;
        declared = v;
      }
      if (EqualFoldASCII(k, "Connection")) {
        if (EqualFoldASCII(TrimSpace(v), "close")) closeAfter_ = true;
        continue;
      }
      out += k;
      out += ": ";
      out += CleanFieldValue(v);
      out += "\r\n";
    }
    if (p.contentLength) {
      out += fmt::format("Content-Length: {}\r\n", *p.contentLength);
    } else if (!noBody_) {
      if (!declared.empty()) {
        auto n = ParseUint(TrimSpace(declared));
        if (n) {
          declared_ = *n;
        } else {
          closeAfter_ = true;
        }
      } else if (!p.fin) {
        if (http11_) {
          out += "Transfer-Encoding: chunked\r\n";
          chunked_ = true;
        } else {
          closeAfter_ = true;  // HTTP/1.0: the body ends with the connection
        }
      }
    }
    // A client still waiting for "100 Continue" will not get it now; its body is never read.
    if (!bodyDone_ && expectContinue_ && !continueSent_) closeAfter_ = true;
    if (closeAfter_ || !keepAlive_ || shuttingDown_) {
      out += "Connection: close\r\n";
      closeAfter_ = true;
    }
    out += "\r\n";
  }

  Transport* const t_;
  const std::shared_ptr<ServerCore> core_;
  const ConnInfo info_;
  const size_t maxBuffered_;

  State state_ = kIdle;
  bool first_ = true;  // the first request's header deadline was armed at accept
  bool closing_ = false;
  bool closed_ = false;
  bool shuttingDown_ = false;
  bool inProcess_ = false;
  std::string in_;
  size_t inOff_ = 0;
  std::unique_ptr<parser> parser_;  // of the request being read
  int32_t requests_ = 0;

  const std::shared_ptr<ConnLoad> load_ = std::make_shared<ConnLoad>();
  size_t headerBytes_ = 0;  // header bytes of the request being parsed

  // The exchange in progress, and its request until the handler starts.
  std::shared_ptr<Exchange> ex_;
  Request req_;
  bool dispatched_ = false;
  bool http11_ = true;
  bool keepAlive_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool isHead_ = false;
  bool bodyDone_ = false;
  bool broken_ = false;  // malformed body: the connection cannot be reused
  uint64_t bodyPushed_ = 0;
  uint64_t bodyConsumed_ = 0;
  bool responseDone_ = false;
  bool headSent_ = false;
  bool noBody_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  std::optional<uint64_t> declared_;  // Content-Length set by the handler on a streamed reply
  uint64_t bodySent_ = 0;
};

}  // namespace

std::shared_ptr<Session> NewH1Session(Transport* t, std::shared_ptr<ServerCore> core, ConnInfo info) {
  return std::make_shared<h1Session>(t, std::move(core), std::move(info));
}

}  // namespace tarvik::httpd::detail
