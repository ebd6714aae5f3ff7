/*
 * Runs HTTP requests through an engine loaded from a module and turns what it reports into a
 * Response. Client::Do gathers the body up to an optional limit, while Client::Stream passes it on
 * line by line; both set up a Transfer and hand it to perform. The engine feeds that Transfer
 * header lines and body bytes, and a false return asks it to stop. perform then tells a deliberate
 * stop from a failure and delivers what is still pending. A missing engine is remembered by the
 * client and reported by each request.
 */
#include "httpc/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/module.h"
#include "base/strings.h"
#include "httpc/engine.h"

namespace tarvik::httpc {
namespace {

std::string_view trimHeaderSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// State of one transfer: the engine hands it the header lines and body bytes on the calling thread.
class Transfer final : public TransferSink {
 public:
  explicit Transfer(const Context& ctx) : ctx_(ctx) {}

  Response resp;
  std::optional<size_t> limit;
  const HeadFunc* onHead = nullptr;
  const LineFunc* onLine = nullptr;  // set for streamed bodies
  bool headDone = false;
  // Lets perform return the response as a success even when the engine reports the aborted
  // transfer as failed.
  bool stopped = false;  // a limit or a callback ended the transfer on purpose
  std::string partial;   // streamed bytes after the last LF

  // Runs once the final (non-1xx) header block is complete. Returns false to stop the transfer.
  bool finishHead() {
    // Reached from the blank header line, from Body and from perform, so repeat calls must not run
    // the callback again.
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
    // The CR is removed only once the line is whole, so "ab\r" and "\n" in separate chunks still
    // give "ab".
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

  bool HeaderLine(std::string_view line) override;
  bool Body(std::string_view data) override;
  bool Canceled() const override { return ctx_.Done(); }
  void OnCancel(std::function<void()> wake) override { cancelReg_ = ctx_.OnCancel(std::move(wake)); }
  void ClearOnCancel() override { cancelReg_.Reset(); }

 private:
  // Held by reference, so the context must outlive the transfer.
  const Context& ctx_;
  CancelRegistration cancelReg_;
};

bool Transfer::HeaderLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply or the final one. Only the last block counts.
    resp.headers.clear();
    resp.reason.clear();
    resp.status = 0;
    // Without a space, find gives npos and min turns it into the line's length, leaving an empty
    // rest and status 0. "HTTP/1.1 200 OK" leaves "200 OK", split into the code and the reason.
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trimHeaderSpace(rest);
    size_t sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    int status = 0;
    for (char c : code) {
      // The bound stops the number after four digits at most, so a long run of digits cannot
      // overflow the int.
      if (c < '0' || c > '9' || status > 999) break;
      status = status * 10 + (c - '0');
    }
    resp.status = status;
    if (sp != std::string_view::npos) resp.reason = std::string(trimHeaderSpace(rest.substr(sp + 1)));
    return true;
  }
  std::string_view trimmed = trimHeaderSpace(line);
  // The blank line after an interim reply such as 100 keeps the head open, so the head callback
  // waits for the final status.
  if (trimmed.empty()) return resp.status < 200 || finishHead();
  if ((line.front() == ' ' || line.front() == '\t') && !resp.headers.empty()) {
    // Obsolete line folding: the line continues the previous header's value.
    resp.headers.back().second += " ";
    resp.headers.back().second += trimmed;
    return true;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    resp.headers.emplace_back(std::string(trimHeaderSpace(trimmed.substr(0, colon))),
                              std::string(trimHeaderSpace(trimmed.substr(colon + 1))));
  }
  return true;
}

bool Transfer::Body(std::string_view data) {
  if (!finishHead()) return false;
  if (onLine) return feedLines(data);
  if (limit) {
    // The body never grows past the limit, so this cannot wrap. With a limit of 10 and 8 bytes
    // held, a chunk of 5 adds 2 and marks the response truncated; a chunk of exactly 2 fits and
    // does not.
    size_t room = *limit - resp.body.size();
    if (data.size() > room) {
      resp.body.append(data.substr(0, room));
      resp.truncated = true;
      stopped = true;
      return false;
    }
  }
  resp.body.append(data);
  return true;
}

Result<Response> perform(const ClientOptions& o, Client::pool& pl, const Context& ctx, const Request& req,
                         Transfer& t);

}  // namespace

Result<Engine*> LoadEngine() {
  // Loaded once per process, on first use; a failure is kept too, so later calls return the same
  // error without trying again.
  static const Result<Engine*> loaded = []() -> Result<Engine*> {
    auto sym = LoadModuleSymbol(kEngineModule, kEngineFactory);
    if (!sym) return sym.error();
    Engine* engine = reinterpret_cast<EngineFactory>(*sym)(kEngineABI);
    if (engine == nullptr) return Error(fmt::format("模块 {} 与本程序不是同一次构建", kEngineModule));
    return engine;
  }();
  return loaded;
}

// A Client's share of the engine: its pool of connections, or why there is none.
struct Client::pool {
  std::unique_ptr<Pool> engine;
  std::optional<Error> missing;
};

namespace {

Result<Response> perform(const ClientOptions& o, Client::pool& pl, const Context& ctx, const Request& req,
                         Transfer& t) {
  if (ctx.Done()) return ctx.Err();
  if (pl.missing) return *pl.missing;
  Outcome out = pl.engine->Perform(o, req, t);
  if (out.kind == Outcome::Kind::kCanceled) return ctx.Err();
  // A failure drops an unfinished streamed line, since the caller gets the error instead.
  if (out.kind == Outcome::Kind::kFailed && !t.stopped) return Error(std::move(out.error));
  if (!t.stopped) {
    // Covers a reply whose head was not finished by a header line or body bytes. If the callback
    // refuses here, the response is returned without delivering lines.
    if (!t.finishHead()) return std::move(t.resp);
    // The last line may lack an LF. The callback's answer no longer matters, as nothing is left to
    // stop.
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

// The first match wins, ignoring ASCII case; an absent header and an empty value both give an
// empty string.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// Construction does not report a failed engine; the error waits in the pool for the first request.
Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_shared<pool>()) {
  auto engine = LoadEngine();
  if (!engine) {
    pool_->missing = engine.error().Wrap("httpc");
    return;
  }
  pool_->engine = (*engine)->NewPool();
  if (!pool_->engine) pool_->missing = Error("curl: initialisation failed");
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  Transfer t(ctx);
  t.limit = req.bodyLimit;
  return perform(options_, *pool_, ctx, req, t);
}

Result<Response> Client::Stream(const Context& ctx, const Request& req, const HeadFunc& onHead,
                                const LineFunc& onLine) const {
  // No limit is set on the transfer, as lines are passed on rather than collected. An empty
  // `onHead` is skipped, but `onLine` is called unchecked and must hold a function.
  Transfer t(ctx);
  t.onHead = &onHead;
  t.onLine = &onLine;
  return perform(options_, *pool_, ctx, req, t);
}

// The server's own reason takes precedence: 404 with "Nope" gives "404 Nope". A code with no
// reason from either source gives the number alone.
std::string StatusText(int code, std::string_view reason) {
  if (reason.empty()) reason = StandardReason(code);
  if (reason.empty()) return fmt::format("{}", code);
  return fmt::format("{} {}", code, reason);
}

}  // namespace tarvik::httpc
