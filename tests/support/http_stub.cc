/*
 * Accepts loopback connections on one thread and gives each its own thread, which parses a
 * request, runs the handler and half-closes the socket. A Conn stays in conns_ until reapDone
 * takes it out, joins its thread and closes its descriptor, so the serving thread can use it by
 * plain reference. Every StubConn borrows the server's stop flag, mutex and condition variable,
 * and through these Stop ends sleeps and further writes. A send or receive that is already blocked
 * is ended by shutting its socket down.
 */
#include "tests/support/http_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tarvik::testing {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Also drops a trailing carriage return.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads one request: the header block, then a body of Content-Length bytes. False on EOF or garbage.
bool readRequest(int fd, StubRequest& req) {
  std::string buf;
  size_t end;
  char tmp[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Limits the header block to about 1 MiB; the test runs before each read, so the buffer can
    // pass the limit by one read.
    if (buf.size() > (1 << 20)) return false;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
  }
  std::string_view head(buf.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  // Without a first space the search starts at the end and fails too, instead of wrapping round to
  // position 0. For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6
  // characters from position 4.
  size_t sp2 = first.find(' ', sp1 == std::string_view::npos ? first.size() : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t nl = rest.find("\r\n");
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
    size_t colon = line.find(':');
    // A line without a colon is skipped; it doesn't fail the request.
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  // The last read may have gone past the blank line, so the body starts with what is already in
  // the buffer.
  req.body = buf.substr(end + 4);
  // A missing header gives empty text, which parses as 0, so the body ends up empty.
  size_t want = size_t(std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10));
  while (req.body.size() < want) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    req.body.append(tmp, size_t(n));
  }
  // Cuts off bytes received beyond the declared length.
  req.body.resize(want);
  return true;
}

}  // namespace

std::string StubRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool StubRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

// Without a '?' find returns npos, and substr then yields the whole target.
std::string StubRequest::Path() const { return target.substr(0, target.find('?')); }

std::string StubRequest::Query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool StubConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return; otherwise SIGPIPE could kill the test process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

bool StubConn::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // wait_for returns the predicate's value, so running out the full time gives false, which is
  // negated to true. The predicate also covers spurious wakeups and a stop that came before the
  // call.
  return !cv_.wait_for(lk, d, [&] { return stopping_.load(); });
}

bool StubConn::Reply(int status, std::string_view reason, std::string_view contentType, std::string_view body,
                     const StubHeaders& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return Write(out);
}

bool StubConn::StartChunked(int status, std::string_view reason, std::string_view contentType) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  return Write(out);
}

bool StubConn::Chunk(std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  char size[32];
  // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return Write(std::string(size) + std::string(data) + "\r\n");
}

bool StubConn::EndChunks() { return Write("0\r\n\r\n"); }

StubServer::StubServer(StubHandler handler) : handler_(std::move(handler)) {
  listenFD_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0) throw std::runtime_error("stub server: socket");
  sockaddr_in addr{};
  // The port stays 0, so the system picks a free one, and getsockname writes it back into addr.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listenFD_, 64) != 0 ||
      getsockname(listenFD_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor doesn't run when a constructor throws, so the descriptor is closed by hand.
    close(listenFD_);
    throw std::runtime_error("stub server: bind");
  }
  port_ = ntohs(addr.sin_port);
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    close(listenFD_);
    throw std::runtime_error("stub server: pipe");
  }
  // Started last, because the loop uses the listener and the wake pipe at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

StubServer::~StubServer() { Stop(); }

std::string StubServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StubServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFD_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // The timeout lets finished connections be reaped even when no new one arrives; the wake pipe
    // ends the wait at once on Stop.
    int n = poll(fds, 2, 200);
    if (stopping_ || (n > 0 && fds[1].revents)) return;
    reapDone(false);
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    // The pointer stays valid when the unique_ptr moves between lists, since the Conn itself
    // doesn't move.
    Conn* raw = c.get();
    std::lock_guard lk(mu_);
    conns_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { serve(*raw); });
  }
}

void StubServer::serve(Conn& c) {
  StubRequest req;
  if (readRequest(c.fd, req)) {
    StubConn conn(c.fd, stopping_, mu_, cv_);
    handler_(req, conn);
  }
  // Half-close so the client sees the end of the reply; the descriptor is closed when the thread is reaped.
  shutdown(c.fd, SHUT_WR);
  // Set last, so that a reaper that sees it has only the thread's return to wait for.
  c.done = true;
}

// Entries are moved out under the lock but joined without it. A handler leaving Sleep must take
// mu_ again, so joining with the lock held would deadlock. Each descriptor is closed only after
// its join, so its number can't be reused while a handler still writes to it.
void StubServer::reapDone(bool all) {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        if (all) shutdown((*it)->fd, SHUT_RDWR);  // unblocks reads and writes of running handlers
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
}

void StubServer::Stop() {
  // Makes an explicit Stop followed by the destructor harmless. A handler must not call Stop,
  // because reapDone would then join the calling thread.
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      // Set under the lock so that a sleeper can't miss the notification between testing the flag
      // and starting to wait.
      stopping_ = true;
    }
    cv_.notify_all();
    char b = 1;
    (void)!write(wakePipe_[1], &b, 1);
    // Once the accept thread has ended no connection can be added, so the final reapDone sees them
    // all.
    if (acceptThread_.joinable()) acceptThread_.join();
    reapDone(true);
    close(listenFD_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
  });
}

}  // namespace tarvik::testing
