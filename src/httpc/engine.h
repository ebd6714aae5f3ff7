// The boundary between the HTTP client (client.h, in the agent) and its transfer engine, the libcurl
// module tarvik-httpc.so (httpc/curl/), which the first Client loads (base/module.h). The engine moves
// bytes and nothing else: the client parses the header lines, splits streamed lines, applies the body limit
// and ties the transfer to the caller's Context through the TransferSink it hands in. Both sides are built
// together from this header; kEngineABI changes whenever it does, so a module from another build is refused
// instead of misread. Nothing that crosses the boundary needs the agent's own libraries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "httpc/client.h"

namespace tarvik::httpc {

inline constexpr unsigned kEngineABI = 1;
// The module's one exported symbol, of type EngineFactory.
inline constexpr const char* kEngineModule = "tarvik-httpc.so";
inline constexpr const char* kEngineFactory = "tarvik_httpc_engine";

// The client's side of one transfer. The engine calls it only on the thread that called Perform, except
// for the function handed to OnCancel, which may run on any thread.
class TransferSink {
 public:
  // One line of a header block as received, line end included; the status lines of interim (1xx) replies
  // come too. Returning false stops the transfer.
  virtual bool HeaderLine(std::string_view line) = 0;
  // The next piece of the body. Returning false stops the transfer.
  virtual bool Body(std::string_view data) = 0;
  // True once the caller's Context has ended.
  virtual bool Canceled() const = 0;
  // Arranges for `wake` to run once, from whichever thread ends the caller's Context, until ClearOnCancel
  // returns; after that it runs no more.
  virtual void OnCancel(std::function<void()> wake) = 0;
  virtual void ClearOnCancel() = 0;

 protected:
  ~TransferSink() = default;
};

struct Outcome {
  enum class Kind { kFinished, kCanceled, kFailed };
  Kind kind = Kind::kFinished;
  // kFailed: the engine's text for the failure. A transfer stopped by the sink also ends as kFailed (the
  // client knows it stopped it and ignores the text).
  std::string error;
};

// The state that the transfers of one Client (and its copies) share: open connections, TLS sessions, DNS
// answers. Perform may be called from many threads at once.
class Pool {
 public:
  virtual ~Pool() = default;
  virtual Outcome Perform(const ClientOptions& options, const Request& req, TransferSink& sink) = 0;
};

// The module's entry point; lives as long as the process.
class Engine {
 public:
  // A new, empty pool; null when the library cannot make one.
  virtual std::unique_ptr<Pool> NewPool() = 0;

 protected:
  ~Engine() = default;
};

// The factory: the module's engine, or null when `abi` is not the ABI the module was built for.
extern "C" {
using EngineFactory = Engine* (*)(unsigned abi);
}

// The engine, loaded with the first call. Errors: base/module.h's texts for a missing or broken module,
// "模块 tarvik-httpc.so 与本程序不是同一次构建" for one of another build; every call gives the same result.
Result<Engine*> LoadEngine();

}  // namespace tarvik::httpc
