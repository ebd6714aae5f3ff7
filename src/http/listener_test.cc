/*
 * Checks slot counting in the limiter made by NewLimitListener, and address handling and closing
 * in the listener made by ListenTCP. Slot counting runs against a fake inner listener fed through
 * a queue that the test shares with it; per-peer limits and socket options use real loopback
 * connections made by dial. An Accept expected to block runs under std::async and is probed with
 * stillWaiting. Such a call must be able to finish before its future is destroyed, because that
 * destructor waits for the thread.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tarvik::httpd {
namespace {

using namespace std::chrono_literals;

// An inner listener whose connections the test hands out one by one.
class fakeListener : public Listener {
 public:
  // The test keeps its own reference, so it can read connCloses after the listener has moved into
  // the limiter. mu guards queue and closed; connCloses is atomic since connections bump it
  // without the lock.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result<std::unique_ptr<Conn>>> queue;
    bool closed = false;
    std::atomic<int> connCloses{0};
  };

  class conn : public Conn {
   public:
    // Takes a plain pointer because queued connections belong to the state: an owning one would
    // form a cycle. The state must therefore outlive any connection that gets closed.
    explicit conn(state* st) : st_(st) {}
    int Fd() const override { return -1; }
    std::string RemoteAddr() const override { return "192.0.2.1:1"; }
    Result<void> Close() override {
      st_->connCloses++;
      return Ok();
    }

   private:
    state* st_;
  };

  explicit fakeListener(std::shared_ptr<state> st) : st_(std::move(st)) {}
  Result<std::unique_ptr<Conn>> Accept() override {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return !st_->queue.empty() || st_->closed; });
    // Closing wins over connections still queued, such as the one left over when the first test
    // closes.
    if (st_->closed) return Error("inner closed", ErrKind::kClosed);
    auto r = std::move(st_->queue.front());
    st_->queue.pop_front();
    return r;
  }
  Result<void> Close() override {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->cv.notify_all();
    return Ok();
  }
  int Port() const override { return 0; }

  static void Push(const std::shared_ptr<state>& st, int n) {
    std::lock_guard lk(st->mu);
    for (int i = 0; i < n; i++) st->queue.emplace_back(std::unique_ptr<Conn>(new conn(st.get())));
    st->cv.notify_all();
  }

 private:
  std::shared_ptr<state> st_;
};

// True when `f` is still pending after a while (the Accept behind it waits for a slot).
template <class T>
bool stillWaiting(std::future<T>& f) {
  // Returns early once the result is ready and costs the full 200 ms otherwise. It relies on
  // std::launch::async: a deferred future would report deferred, not timeout, and look finished.
  return f.wait_for(200ms) == std::future_status::timeout;
}

TEST(LimitListener, SlotHeldUntilCloseAndDoubleCloseFreesOne) {
  auto st = std::make_shared<fakeListener::state>();
  // Four queued connections for two slots keep the inner listener from running dry, so an Accept
  // that blocks here lacks a slot, not a connection.
  fakeListener::Push(st, 4);
  auto l = NewLimitListener(std::make_unique<fakeListener>(st), 2);

  auto a = l->Accept();
  auto b = l->Accept();
  ASSERT_TRUE(a && b);
  auto third = std::async(std::launch::async, [&] { return l->Accept(); });
  EXPECT_TRUE(stillWaiting(third)) << "a third connection was accepted with both slots taken";

  EXPECT_TRUE((*a)->Close());
  (void)(*a)->Close();  // the second close must not free a second slot
  ASSERT_FALSE(stillWaiting(third));
  auto c = third.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(st->connCloses.load(), 2);  // both closes reach the wrapped connection

  // b and c now hold both slots. Had the second close freed another, this call would get the
  // fourth queued connection.
  auto fourth = std::async(std::launch::async, [&] { return l->Accept(); });
  EXPECT_TRUE(stillWaiting(fourth)) << "the double close freed two slots";

  // Close wakes the waiting Accept.
  EXPECT_TRUE(l->Close());
  auto r = fourth.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kErrListenerClosed);
  EXPECT_TRUE(r.error().Is(ErrKind::kClosed));
}

TEST(LimitListener, FailedInnerAcceptGivesTheSlotBack) {
  auto st = std::make_shared<fakeListener::state>();
  {
    std::lock_guard lk(st->mu);
    st->queue.emplace_back(Error("accept: too many open files"));
  }
  fakeListener::Push(st, 1);
  auto l = NewLimitListener(std::make_unique<fakeListener>(st), 1);
  auto failed = l->Accept();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "accept: too many open files");
  // With a limit of 1, a slot kept by the failure would leave this call waiting.
  auto ok = std::async(std::launch::async, [&] { return l->Accept(); });
  ASSERT_FALSE(stillWaiting(ok)) << "the failed accept kept its slot";
  EXPECT_TRUE(ok.get());
}

// Connects a plain TCP socket to `ip` (v4 or v6 literal) on `port`; returns the descriptor or -1.
int dial(const std::string& ip, int port, const std::string& from = "") {
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One address may hold only its share of the slots: a further connection from it is closed at once, while
// another address still gets in. Accepted sockets carry keepalive and a user timeout, so a phone that
// vanishes frees its slot.
TEST(LimitListener, PerPeerShareAndSocketOptions) {
  auto inner = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(inner) << inner.error().Text();
  int port = (*inner)->Port();
  // Four slots in all, two per address: with two taken, a refusal can only come from the
  // per-address share.
  auto l = NewLimitListener(std::move(*inner), 4, 2);
  int a = dial("127.0.0.1", port), b = dial("127.0.0.1", port);
  auto ca = l->Accept(), cb = l->Accept();
  ASSERT_TRUE(ca && cb);
  int over = dial("127.0.0.1", port);
  int other = dial("127.0.0.1", port, "127.0.0.2");
  ASSERT_GE(other, 0);
  // One call has to pass over the surplus connection, queued first, and return the next.
  auto cc = l->Accept();
  ASSERT_TRUE(cc);
  EXPECT_EQ((*cc)->RemoteAddr().substr(0, 10), "127.0.0.2:");
  char byte;
  // 0 is an orderly close and -1 a reset; either shows that the server side dropped it.
  EXPECT_LE(::read(over, &byte, 1), 0) << "the third connection from one address was kept";

  int keepAlive = 0, userTimeout = 0;
  socklen_t n = sizeof keepAlive;
  ::getsockopt((*cc)->Fd(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &n);
  // getsockopt writes the length back, so it is set anew. The timeout is in milliseconds: 60000 is
  // one minute.
  n = sizeof userTimeout;
  ::getsockopt((*cc)->Fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &n);
  EXPECT_EQ(keepAlive, 1);
  EXPECT_EQ(userTimeout, 60000);

  // Closing one of the first address's connections lets it connect again.
  (void)(*ca)->Close();
  int again = dial("127.0.0.1", port);
  auto cd = l->Accept();
  ASSERT_TRUE(cd);
  EXPECT_EQ((*cd)->RemoteAddr().substr(0, 10), "127.0.0.1:");
  for (int fd : {a, b, over, other, again}) ::close(fd);
}

// Binding to ::1 is the real check, since a host may offer IPv6 sockets without having that
// address.
bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenTCP, AddressFormsAndPeerText) {
  struct tc {
    std::string listen, dialIP, wantPeer;  // wantPeer: the expected RemoteAddr without the port
    bool needV6;
  };
  const tc cases[] = {
      {"127.0.0.1:0", "127.0.0.1", "127.0.0.1", false},
      {":0", "127.0.0.1", "127.0.0.1", false},  // dual stack: a mapped address is shown as IPv4
      {"0.0.0.0:0", "127.0.0.1", "127.0.0.1", false},
      {":0", "::1", "[::1]", true},
      {"[::]:0", "::1", "[::1]", true},
      {"[::1]:", "::1", "[::1]", true},  // an empty port picks one
  };
  bool v6 = haveIPv6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " <- " + c.dialIP);
    if (c.needV6 && !v6) continue;
    auto l = ListenTCP(c.listen);
    ASSERT_TRUE(l) << l.error().Text();
    ASSERT_GT((*l)->Port(), 0);
    int fd = dial(c.dialIP, (*l)->Port());
    ASSERT_GE(fd, 0);
    auto conn = (*l)->Accept();
    ASSERT_TRUE(conn) << conn.error().Text();
    std::string peer = (*conn)->RemoteAddr();
    // Cuts at the last colon: "[::1]:5000" gives "[::1]", whereas the first colon lies inside the
    // brackets.
    EXPECT_EQ(peer.substr(0, peer.rfind(':')), c.wantPeer);
    EXPECT_TRUE((*conn)->Close());
    EXPECT_FALSE((*conn)->Close());
    ::close(fd);
  }
}

TEST(ListenTCP, RejectsMalformedAddresses) {
  for (const char* addr : {"9099", "[::1]", "a:b:c", "127.0.0.1:notaport"}) {
    SCOPED_TRACE(addr);
    auto l = ListenTCP(addr);
    ASSERT_FALSE(l);
    // rfind with position 0 tests for a prefix only, leaving the rest of the message free.
    EXPECT_EQ(l.error().Text().rfind(std::string("listen tcp ") + addr + ": ", 0), 0u) << l.error().Text();
  }
}

TEST(ListenTCP, CloseWakesAcceptAndStopsListening) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = (*l)->Port();
  auto waiting = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  // Makes sure Accept is already blocked, so that Close has a waiter to wake.
  ASSERT_TRUE(stillWaiting(waiting));
  EXPECT_TRUE((*l)->Close());
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::kClosed));
  EXPECT_FALSE((*l)->Close());
  EXPECT_LT(dial("127.0.0.1", port), 0) << "the port still accepts connections after Close";
}

}  // namespace
}  // namespace tarvik::httpd
