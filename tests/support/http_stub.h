// A plain HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests of code that talks to outside HTTP
// services. Each connection carries one request, handled on its own thread by a test-supplied handler that
// writes the reply bytes itself (whole replies, chunked streams, or deliberately slow or broken ones).
// Stop (or the destructor) closes the listener, unblocks every handler and joins all threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvik::testing {

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
  std::string method;
  std::string target;  // as sent: path plus optional "?query", still percent-encoded
  StubHeaders headers;
  std::string body;

  // The first value of header `name` (ASCII case ignored), or empty text.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Path() const;   // target before '?'
  std::string Query() const;  // target after '?', or empty
};

// The handler's side of one connection.
class StubConn {
 public:
  StubConn(int fd, const std::atomic<bool>& stopping, std::mutex& mu, std::condition_variable& cv)
      : fd_(fd), stopping_(stopping), mu_(mu), cv_(cv) {}

  // Writes raw bytes. False once the peer has gone or the server is stopping.
  bool Write(std::string_view bytes);
  // Waits for `d`; false when the server stops first.
  bool Sleep(std::chrono::milliseconds d);
  // A complete reply with Content-Length and "Connection: close". An empty `contentType` sends none.
  bool Reply(int status, std::string_view reason, std::string_view contentType, std::string_view body,
             const StubHeaders& extra = {});
  // A chunked reply: StartChunked, then Chunk per piece, then EndChunks.
  bool StartChunked(int status, std::string_view reason, std::string_view contentType);
  bool Chunk(std::string_view data);
  bool EndChunks();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::mutex& mu_;
  std::condition_variable& cv_;
};

using StubHandler = std::function<void(const StubRequest&, StubConn&)>;

class StubServer {
 public:
  explicit StubServer(StubHandler handler);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // Stops accepting, unblocks running handlers (their writes and sleeps fail) and joins every thread.
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void serve(Conn& c);
  void reapDone(bool all);

  StubHandler handler_;
  int listenFD_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conns_ and is the sleepers' lock
  std::condition_variable cv_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::thread acceptThread_;
  std::once_flag stopOnce_;
};

}  // namespace tarvik::testing
