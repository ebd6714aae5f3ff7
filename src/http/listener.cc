#include "http/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/netaddr.h"

namespace tarvik::httpd {
namespace {

Error closedError() { return Error(std::string(kErrListenerClosed), ErrKind::kClosed); }

class tcpConn : public Conn {
 public:
  tcpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~tcpConn() override { (void)Close(); }
  int Fd() const override { return fd_; }
  std::string RemoteAddr() const override { return remote_; }
  Result<void> Close() override {
    if (fd_ < 0) return closedError();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoError("close", "", errno);
    return Ok();
  }

 private:
  int fd_;
  std::string remote_;
};

// "0.0.0.0" means IPv4 only; an empty host and "::" mean every address of both families.
bool isWildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// Accepted sockets: no Nagle delay (replies and events are small and wanted at once), and a phone that
// vanishes without a FIN (out of range, battery gone) is noticed within about a minute even on a stream
// that sends nothing: keepalive probes after 30 s of silence, 3 probes 10 s apart; and unacknowledged data
// (including probes of a zero window) ends the connection after 60 s.
void setConnOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  unsigned userTimeoutMs = 60'000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

class tcpListener : public Listener {
 public:
  tcpListener(int fd, int wake, int port) : fd_(fd), wake_(wake), port_(port) {}
  ~tcpListener() override {
    (void)Close();
    if (fd_ >= 0) ::close(fd_);
    ::close(wake_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    std::unique_lock lk(mu_);
    if (closed_) return closedError();
    accepting_++;
    lk.unlock();
    auto r = acceptLoop();
    lk.lock();
    accepting_--;
    if (closed_) {
      // Close ran while we waited and left the socket to the last Accept.
      if (accepting_ == 0 && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
      }
      return closedError();
    }
    return r;
  }

  Result<void> Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return closedError();
    closed_ = true;
    // shutdown takes a listening socket out of LISTEN at once (queued clients are reset) and wakes a
    // poll in Accept; the descriptor itself is closed only when no Accept can still be using it.
    ::shutdown(fd_, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (accepting_ == 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return Ok();
  }

  int Port() const override { return port_; }

 private:
  Result<std::unique_ptr<Conn>> acceptLoop() {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("poll", "", errno);
      }
      if (fds[1].revents != 0) return closedError();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        setConnOptions(c);
        return std::unique_ptr<Conn>(new tcpConn(c, SockaddrText(&ss)));
      }
      int e = errno;
      switch (e) {
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:  // a firewall rule rejected the connection
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: wait a little and try again rather than spin or give up; the
          // pending client stays queued.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          waitBackoff(backoff);
          continue;
        default:
          return ErrnoError("accept", "", e);
      }
    }
  }

  void waitBackoff(std::chrono::milliseconds d) {
    pollfd p{wake_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
  }

  std::mutex mu_;
  int fd_;
  int wake_;
  int port_;
  bool closed_ = false;
  int accepting_ = 0;  // Accept calls inside acceptLoop
};

// The slots of a limit listener, and the connections each peer address holds.
struct semaphore {
  std::mutex mu;
  std::condition_variable cv;
  int free = 0;
  bool closed = false;
  std::unordered_map<std::string, int> perPeer;  // entries above 0 only

  void release(const std::string& peer) {
    {
      std::lock_guard lk(mu);
      free++;
      auto it = perPeer.find(peer);
      if (it != perPeer.end() && --it->second <= 0) perPeer.erase(it);
    }
    cv.notify_one();
  }
};

// The host part of a peer address: connections are counted per address, whatever their port.
std::string peerHost(const std::string& remote) {
  auto hp = SplitHostPort(remote);
  return hp ? hp->host : remote;
}

class limitConn : public Conn {
 public:
  limitConn(std::unique_ptr<Conn> inner, std::shared_ptr<semaphore> sem, std::string peer)
      : inner_(std::move(inner)), sem_(std::move(sem)), peer_(std::move(peer)) {}
  ~limitConn() override { (void)Close(); }
  int Fd() const override { return inner_->Fd(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> Close() override {
    auto r = inner_->Close();
    std::call_once(released_, [this] { sem_->release(peer_); });
    return r;
  }

 private:
  std::unique_ptr<Conn> inner_;
  std::shared_ptr<semaphore> sem_;
  const std::string peer_;
  std::once_flag released_;
};

class limitListener : public Listener {
 public:
  limitListener(std::unique_ptr<Listener> inner, int slots, int perPeer)
      : inner_(std::move(inner)), sem_(std::make_shared<semaphore>()), perPeer_(perPeer) {
    sem_->free = slots > 0 ? slots : std::numeric_limits<int>::max();
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      {
        std::unique_lock lk(sem_->mu);
        sem_->cv.wait(lk, [&] { return sem_->free > 0 || sem_->closed; });
        if (sem_->closed) return closedError();
        sem_->free--;
      }
      auto c = inner_->Accept();
      if (!c) {
        sem_->release("");
        return c.error();
      }
      std::string peer = peerHost((*c)->RemoteAddr());
      {
        std::lock_guard lk(sem_->mu);
        int& n = sem_->perPeer[peer];
        if (perPeer_ <= 0 || n < perPeer_) {
          n++;
          return std::unique_ptr<Conn>(new limitConn(std::move(*c), sem_, std::move(peer)));
        }
      }
      // This address holds its share already: close the new connection and give its slot back.
      (void)(*c)->Close();
      {
        std::lock_guard lk(sem_->mu);
        sem_->free++;
      }
    }
  }

  Result<void> Close() override {
    {
      std::lock_guard lk(sem_->mu);
      sem_->closed = true;
    }
    sem_->cv.notify_all();
    return inner_->Close();
  }

  int Port() const override { return inner_->Port(); }

 private:
  std::unique_ptr<Listener> inner_;
  std::shared_ptr<semaphore> sem_;
  const int perPeer_;
};

// A socket bound to `sa` and listening; errors carry the failing call's reason.
Result<int> bindListen(const sockaddr* sa, socklen_t len, bool dualStack) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return ErrnoError("socket", "", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("bind", "", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("listen", "", e);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto fail = [&](const Error& e) { return e.Wrap(fmt::format("listen tcp {}", addr)); };
  auto hp = SplitHostPort(addr);
  if (!hp) return fail(hp.error());
  std::string port = hp->port.empty() ? "0" : hp->port;

  int fd = -1;
  if (isWildcard(hp->host)) {
    // Every address, IPv4 included through mapped addresses; IPv4 alone where IPv6 is missing.
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_ANY);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    if (rc != 0) return fail(Error(fmt::format("unknown port {}: {}", port, gai_strerror(rc))));
    uint16_t nport = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port;
    ::freeaddrinfo(res);
    in6.sin6_port = nport;
    in4.sin_port = nport;
    auto r = hp->host == "0.0.0.0" ? Result<int>(Error("skip"))
                                   : bindListen(reinterpret_cast<sockaddr*>(&in6), sizeof in6, true);
    if (!r) r = bindListen(reinterpret_cast<sockaddr*>(&in4), sizeof in4, false);
    if (!r) return fail(r.error());
    fd = *r;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return fail(Error(fmt::format("lookup {}: {}", hp->host, gai_strerror(rc))));
    Result<int> r = Error("no address");
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      r = bindListen(ai->ai_addr, ai->ai_addrlen, false);
      if (r) break;
    }
    ::freeaddrinfo(res);
    if (!r) return fail(r.error());
    fd = *r;
  }

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return fail(ErrnoError("eventfd", "", e));
  }
  return std::unique_ptr<Listener>(new tcpListener(fd, wake, boundPort));
}

std::unique_ptr<Listener> NewLimitListener(std::unique_ptr<Listener> inner, int slots, int perPeer) {
  return std::unique_ptr<Listener>(new limitListener(std::move(inner), slots, perPeer));
}

}  // namespace tarvik::httpd
