// The network side of the server, and the only place that uses Asio: a few loops (one io_context and one
// thread each), the TLS connection that drives OpenSSL through a BIO of its own over an Asio socket, and
// the accept loop. Protocol sessions see plaintext only (session.h).
#include "http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "http/session.h"
#include "http/tls.h"

namespace tarvik::httpd {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::ConnInfo;

using detail::ServerCore;
using detail::Session;
using detail::Transport;

// Reading pauses while this much output waits for a slow client.
constexpr size_t kMaxBacklog = 1 << 20;
// After the last response, how long a closing connection waits for the client's FIN (so that unread
// request bytes do not turn our close into a reset that destroys the response).
constexpr auto kLinger = std::chrono::milliseconds(500);

class connection;

// Sockets and timers bound to their io_context's own executor rather than the type-erased default: every
// pending wait then carries an 8-byte executor instead of a polymorphic one, and a connection holds three.
using tcpSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using loopTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

// The network thread's buffers for what a connection reads: the TLS records from the socket, and the
// plain bytes decrypted from them. Made on the thread's first read: a thread_local array itself would sit
// in the static TLS block that the C library sets up (and zero-fills) for every thread of the process,
// handler threads included.
constexpr size_t kThreadBufferSize = 16384;
struct threadBuffers {
  char records[kThreadBufferSize];
  char plain[kThreadBufferSize];
};
threadBuffers& readBuffers() {
  static thread_local std::unique_ptr<threadBuffers> bufs;
  if (!bufs) bufs = std::make_unique_for_overwrite<threadBuffers>();
  return *bufs;
}

// The TLS layer's transport, one BIO for both directions: OpenSSL reads the records that the connection
// just received (a view that every call consumes whole before the socket is read again) and its output
// goes straight into the connection's queue of bytes to send. No per-connection buffer in between.
struct tlsIO {
  std::string_view in;  // received records not yet consumed
  std::string* out;     // the connection's queue to the socket
};

int bioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  static_cast<tlsIO*>(BIO_get_data(b))->out->append(data, n);
  *written = n;
  return 1;
}

int bioRead(BIO* b, char* data, size_t n, size_t* got) {
  auto* io = static_cast<tlsIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (io->in.empty()) {
    BIO_set_retry_read(b);  // until the socket has more
    *got = 0;
    return 0;
  }
  n = std::min(n, io->in.size());
  std::memcpy(data, io->in.data(), n);
  io->in.remove_prefix(n);
  *got = n;
  return 1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // output is queued at once: nothing to flush
}

BIO_METHOD* tlsIOMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvik connection");
    if (mm != nullptr) {
      BIO_meth_set_write_ex(mm, bioWrite);
      BIO_meth_set_read_ex(mm, bioRead);
      BIO_meth_set_ctrl(mm, bioCtrl);
    }
    return mm;
  }();
  return m;
}

// One io_context run by one thread. Connections are pinned to a loop and touched only on its thread.
class loop final : public Poster {
 public:
  loop() : ioc_(1), guard_(ioc_.get_executor()) {}

  void Start() {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  bool Post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (!alive_) return false;
    asio::post(ioc_, std::move(fn));
    return true;
  }

  // Delayed functions wait in one queue per loop, served by the loop's one timer: each costs a place in
  // the queue, not a timer and a wait of its own (every event stream keeps one pending for its next ping).
  bool PostAfter(Duration d, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (!alive_) return false;
    auto at = Clock::now() + d;
    later_.push_back({at, std::move(fn)});
    std::push_heap(later_.begin(), later_.end(), laterFirst);
    if (!laterDue_ || at < *laterDue_) {
      // The timer belongs to the loop thread: it is moved there.
      laterDue_ = at;
      asio::post(ioc_, [this] { armLater(); });
    }
    return true;
  }

  // Stops the thread; functions posted later are dropped. What the loop left undone (connections still
  // open, handlers still queued) is finished on the calling thread, so no connection outlives its loop.
  void Stop();

  asio::io_context& Context() { return ioc_; }
  // The open connections of this loop, which keep them alive (loop thread only).
  std::unordered_map<connection*, std::shared_ptr<connection>>& Conns() { return conns_; }

  // Finishes a write that went out at once on the loop's next turn, as a completed socket write would
  // (loop thread only). One posted handler serves every connection that wrote in this turn: a tick that
  // writes a frame to each stream allocates nothing per stream here.
  void FinishWriteLater(std::shared_ptr<connection> c);

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::mutex mu_;
  struct delayed {
    Clock::time_point at;
    std::function<void()> fn;
  };
  static bool laterFirst(const delayed& a, const delayed& b) { return a.at > b.at; }  // a min-heap

  // Sets the timer for the earliest delayed function (loop thread).
  void armLater() {
    std::optional<Clock::time_point> at;
    {
      std::lock_guard lk(mu_);
      if (!later_.empty()) at = later_.front().at;
    }
    if (!at || (laterArmed_ && laterTimer_.expiry() == *at)) return;
    laterArmed_ = true;
    laterTimer_.expires_at(*at);
    laterTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // replaced by an earlier time, or the loop is stopping
      laterArmed_ = false;
      runLater();
    });
  }

  // Runs the delayed functions that are due, then waits for the next.
  void runLater() {
    auto now = Clock::now();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (later_.empty() || later_.front().at > now) {
          laterDue_.reset();
          if (!later_.empty()) laterDue_ = later_.front().at;
          break;
        }
        std::pop_heap(later_.begin(), later_.end(), laterFirst);
        fn = std::move(later_.back().fn);
        later_.pop_back();
      }
      fn();
    }
    armLater();
  }

  bool alive_ = true;
  std::vector<delayed> later_;                  // guarded by mu_
  std::optional<Clock::time_point> laterDue_;  // what the timer is (being) set for; guarded by mu_
  loopTimer laterTimer_{ioc_.get_executor()};
  bool laterArmed_ = false;
  std::unordered_map<connection*, std::shared_ptr<connection>> conns_;
  std::vector<std::shared_ptr<connection>> written_, finishing_;  // see FinishWriteLater
};

class connection final : public Transport, public std::enable_shared_from_this<connection> {
  friend class loop;  // finishes the writes that went out at once

 public:
  connection(std::shared_ptr<loop> lp, std::shared_ptr<ServerCore> core, SSL_CTX* ctx,
             std::shared_ptr<Conn> conn)
      : lp_(std::move(lp)),
        poster_(lp_),
        core_(std::move(core)),
        ctx_(ctx),
        conn_(std::move(conn)),
        sock_(lp_->Context().get_executor()),
        timer_(lp_->Context().get_executor()),
        stallTimer_(lp_->Context().get_executor()) {}

  ~connection() override {
    closeNow();
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  void Start() {
    if (core_->shuttingDown) {
      closeNow();
      return;
    }
    int fd = conn_->Fd();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    sock_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (!ec) sock_.non_blocking(true, ec);  // reads happen on readiness and must never block the loop
    if (ec) {
      closeNow();
      return;
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) {
      ERR_clear_error();
      closeNow();
      return;
    }
    BIO* bio = tlsIOMethod() != nullptr ? BIO_new(tlsIOMethod()) : nullptr;
    if (bio == nullptr) {
      ERR_clear_error();
      closeNow();
      return;
    }
    io_.out = &queued_;
    BIO_set_data(bio, &io_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);  // the same BIO both ways: ssl_ takes our one reference
    SSL_set_accept_state(ssl_);
    lp_->Conns().emplace(this, shared_from_this());
    registered_ = true;
    SetDeadline(core_->headerTimeout);
    startRead();
  }

  void BeginShutdown() {
    if (closed_) return;
    if (!session_) {
      closeNow();  // still in the TLS handshake: no request to finish
      return;
    }
    session_->BeginShutdown();
  }

  // --- Transport ---

  void Write(std::string_view data, std::function<void(bool)> done) override {
    if (closed_ || lingering_) {
      if (done) done(false);
      return;
    }
    if (!data.empty()) {
      ERR_clear_error();
      int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (r <= 0) {
        if (done) done(false);
        closeNow();
        return;
      }
    }
    if (done) queuedDone_.push_back(std::move(done));
    startWrite();
  }

  size_t Backlog() const override { return queued_.size() + inFlight_.size(); }

  void CloseAfterWrites() override {
    if (closed_ || closeAfterWrites_) return;
    closeAfterWrites_ = true;
    if (handshakeDone_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // queues close_notify
      ERR_clear_error();
    }
    startWrite();
  }

  void Abort() override { closeNow(); }

  // Deadlines move with every request, and almost always later: the timer stays armed at the earliest
  // time it may be due and, when it fires early, arms itself again for the deadline as it stands then. So a
  // request costs a clock read here, not a timer change (which would also reprogram the loop's timerfd).
  void SetDeadline(std::optional<Duration> d) override {
    if (closed_) return;
    if (!d) {
      deadline_.reset();  // an armed timer finds no deadline and does nothing
      return;
    }
    deadline_ = Clock::now() + *d;
    if (!timerArmed_ || timerAt_ > *deadline_) armDeadline(*deadline_);
  }

  void ResumeReading() override { startRead(); }

  const std::shared_ptr<Poster>& LoopPoster() const override { return poster_; }

  void armDeadline(Clock::time_point at) {
    timerArmed_ = true;
    timerAt_ = at;
    uint64_t gen = ++deadlineGen_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (gen != self->deadlineGen_) return;  // replaced by an earlier time
      self->timerArmed_ = false;
      if (ec || self->closed_ || !self->deadline_) return;
      if (Clock::now() < *self->deadline_) {
        self->armDeadline(*self->deadline_);  // the deadline moved on meanwhile
        return;
      }
      self->deadline_.reset();
      if (self->lingering_ || !self->session_) {
        self->closeNow();
      } else {
        self->session_->OnDeadline();
      }
    });
  }

  // Closes the socket at once; the session aborts its exchanges.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    timer_.cancel();
    stallTimer_.cancel();
    if (sock_.is_open()) sock_.release(ec);  // the Conn owns the descriptor and closes it below
    (void)conn_->Close();
    if (session_) session_->OnClosed();
    auto failed = std::move(inFlightDone_);
    for (auto& d : queuedDone_) failed.push_back(std::move(d));
    queuedDone_.clear();
    for (auto& d : failed) d(false);
    if (registered_) {
      // The registry's reference dies on a later turn of the loop: closeNow may run deep inside this
      // connection's own session.
      auto it = lp_->Conns().find(this);
      if (it != lp_->Conns().end()) {
        asio::post(lp_->Context(), [keep = std::move(it->second)] {});
        lp_->Conns().erase(it);
      }
    }
    core_->ConnClosed();
  }

 private:
  void startRead() {
    if (reading_ || closed_) return;
    if (!lingering_) {
      if (Backlog() > kMaxBacklog) return;
      if (session_ && !session_->WantsRead()) return;
    }
    reading_ = true;
    // Waits for readiness and reads only then, into the network thread's buffer: a connection holds no
    // read buffer of its own while it waits, which is most of its life.
    sock_.async_wait(
        tcpSocket::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onReadable(ec); });
  }

  void onReadable(boost::system::error_code ec) {
    reading_ = false;
    if (closed_) return;
    char* buf = readBuffers().records;
    size_t n = 0;
    if (!ec) n = sock_.read_some(asio::buffer(buf, kThreadBufferSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      startRead();  // woken without data (or another reader took it)
      return;
    }
    if (lingering_) {
      if (ec) {
        closeNow();
      } else {
        startRead();  // drains what the client still sends
      }
      return;
    }
    if (ec) {
      // EOF or a reset: the client is gone.
      closeNow();
      return;
    }
    io_.in = std::string_view(buf, n);
    bool open = handshakeDone_ || handshake();
    if (open && handshakeDone_) open = readPlain();
    io_.in = {};  // what is left belongs to no one now (a failed or finishing connection)
    if (!open) return;
    startWrite();
    startRead();
  }

  // Advances the TLS handshake; false when the connection failed.
  bool handshake() {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      handshakeDone_ = true;
      const unsigned char* alpn = nullptr;
      unsigned alpnLen = 0;
      SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
      bool h2 = alpnLen == 2 && std::memcmp(alpn, "h2", 2) == 0;
      ConnInfo info{conn_->RemoteAddr(), peerCertDER()};
      session_ = h2 ? detail::NewH2Session(this, core_, std::move(info))
                    : detail::NewH1Session(this, core_, std::move(info));
      session_->Start();
      if (!closed_ && core_->shuttingDown) session_->BeginShutdown();
      return !closed_;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      startWrite();
      return true;
    }
    // A failed handshake (old protocol version, garbage): send the alert, if any, then close.
    ERR_clear_error();
    closeAfterWrites_ = true;
    startWrite();
    return false;
  }

  // Hands decrypted bytes to the session; false when the connection closed meanwhile.
  bool readPlain() {
    char* plain = readBuffers().plain;
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(ssl_, plain, static_cast<int>(kThreadBufferSize));
      if (r > 0) {
        session_->OnData(plain, static_cast<size_t>(r));
        if (closed_) return false;
        if (closeAfterWrites_) {
          // The session is finishing; later input is not wanted.
          io_.in = {};
          return true;
        }
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) return true;
      // close_notify from the client, or a TLS error.
      ERR_clear_error();
      closeNow();
      return false;
    }
  }

  std::string peerCertDER() const {
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (cert == nullptr) return {};
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return {};
    std::string der(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    return der;
  }

  void startWrite() {
    if (writing_ || closed_) return;
    if (queued_.empty()) {
      if (finishPending_) return;  // the finishing turn runs what waits
      auto done = std::move(queuedDone_);
      queuedDone_.clear();
      for (auto& d : done) d(true);
      if (closeAfterWrites_ && !lingering_ && !closed_) linger();
      return;
    }
    for (auto& d : queuedDone_) inFlightDone_.push_back(std::move(d));
    queuedDone_.clear();
    writeStart_ = Clock::now();
    // Almost every write fits in the socket's buffer: it goes out now, its memory is given back at once,
    // and it is finished on the loop's next turn (as a socket write that waited would be), so no write
    // operation is held per connection and a tick's frames to many streams do not pile up in memory.
    // Bytes queued before that turn go out at once too: nothing is in flight.
    boost::system::error_code ec;
    size_t sent = sock_.send(asio::buffer(queued_), 0, ec);
    // A full socket buffer, or an error that the socket write below reports in its own turn (the session
    // may be in the middle of a reply: it learns of the close later, as before).
    if (ec) sent = 0;
    if (sent == queued_.size()) {
      std::string().swap(queued_);
      if (!finishPending_) {
        finishPending_ = true;
        lp_->FinishWriteLater(shared_from_this());
      }
      return;
    }
    // The client is slow to take: the rest waits for the socket.
    writing_ = true;
    inFlight_.swap(queued_);
    if (!stallArmed_) armStall(writeStart_ + core_->writeTimeout);
    asio::async_write(
        sock_, asio::buffer(inFlight_) + sent,
        [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->onWritten(ec); });
  }

  // The loop's turn after writes that went out at once. A socket write that started meanwhile finishes
  // them all when it completes.
  void finishWrites() {
    finishPending_ = false;
    if (!writing_) onWritten({});
  }

  // A client that takes nothing for the write time is gone for our purposes, however alive its TCP is.
  // Like the deadline, the stall timer stays armed across writes and checks the write in progress when
  // it fires.
  void armStall(Clock::time_point at) {
    stallArmed_ = true;
    stallTimer_.expires_at(at);
    stallTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->stallArmed_ = false;
      if (ec || self->closed_ || !self->writing_) return;
      auto due = self->writeStart_ + self->core_->writeTimeout;
      if (Clock::now() < due) {
        self->armStall(due);
      } else {
        self->closeNow();
      }
    });
  }

  // Writes are done: a socket write that waited, or those that went out at once.
  void onWritten(const boost::system::error_code& ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      closeNow();
      return;
    }
    // Written bytes give their memory back: most connections sit idle or between frames most of the time.
    std::string().swap(inFlight_);
    auto done = std::move(inFlightDone_);
    inFlightDone_.clear();
    for (auto& d : done) d(true);
    if (closed_) return;
    if (session_ && !closeAfterWrites_) session_->OnWritten();
    if (closed_) return;
    startWrite();
    startRead();
  }

  // Everything is written: send FIN and wait briefly for the client's own close.
  void linger() {
    lingering_ = true;
    boost::system::error_code ec;
    sock_.shutdown(tcpSocket::shutdown_send, ec);
    if (ec) {
      closeNow();
      return;
    }
    SetDeadline(std::chrono::duration_cast<Duration>(kLinger));
    startRead();
  }

  const std::shared_ptr<loop> lp_;
  const std::shared_ptr<Poster> poster_;
  const std::shared_ptr<ServerCore> core_;
  SSL_CTX* const ctx_;
  const std::shared_ptr<Conn> conn_;
  tcpSocket sock_;
  loopTimer timer_;
  loopTimer stallTimer_;  // armed while socket writes go on
  uint64_t deadlineGen_ = 0;
  std::optional<Clock::time_point> deadline_;  // when the session's deadline is due, if it has one
  bool timerArmed_ = false;
  Clock::time_point timerAt_;
  bool stallArmed_ = false;
  Clock::time_point writeStart_;  // of the socket write in progress
  SSL* ssl_ = nullptr;
  tlsIO io_;  // the state of ssl_'s BIO
  std::shared_ptr<Session> session_;
  std::string queued_;    // TLS bytes waiting for the next socket write
  std::string inFlight_;  // TLS bytes of the socket write in progress
  std::vector<std::function<void(bool)>> queuedDone_, inFlightDone_;
  bool registered_ = false;
  bool reading_ = false;
  bool writing_ = false;        // a socket write is in flight
  bool finishPending_ = false;  // writes went out at once and wait for their finishing turn
  bool handshakeDone_ = false;
  bool closeAfterWrites_ = false;
  bool lingering_ = false;
  bool closed_ = false;
};

void loop::FinishWriteLater(std::shared_ptr<connection> c) {
  written_.push_back(std::move(c));
  if (written_.size() > 1) return;  // the handler is posted already
  asio::post(ioc_, [this] {
    // Finishing a write may write again, which queues for the next turn: work on a copy of the list.
    finishing_.swap(written_);
    for (auto& c : finishing_) c->finishWrites();
    finishing_.clear();
  });
}

void loop::Stop() {
  {
    std::lock_guard lk(mu_);
    alive_ = false;
  }
  guard_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
  ioc_.restart();
  std::vector<std::shared_ptr<connection>> left;
  for (auto& [p, c] : conns_) left.push_back(c);
  for (auto& c : left) c->closeNow();
  left.clear();
  ioc_.poll();
  written_.clear();
  // Delayed functions not yet due are dropped, as functions posted now would be; what they hold (an
  // exchange holds its loop) goes with them. Destroyed outside the lock: a destructor may post.
  std::vector<delayed> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(later_);
  }
}

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  std::shared_ptr<ServerCore> core = std::make_shared<ServerCore>();
  std::vector<std::shared_ptr<loop>> loops;

  std::mutex mu;
  std::unique_ptr<Listener> pending;  // opened by Listen, not yet served
  Listener* serving = nullptr;        // the listener Serve accepts on
  bool started = false;
  bool shutdown = false;
  bool stopped = false;
  int port = 0;

  void startLoops() {
    int n = opts.ioThreads;
    if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    for (int i = 0; i < n; i++) {
      auto lp = std::make_shared<loop>();
      lp->Start();
      loops.push_back(std::move(lp));
    }
  }

  // Runs `fn` on every loop with each of its connections, and waits until all loops have done so.
  void forEachConn(void (*fn)(connection&)) {
    std::mutex m;
    std::condition_variable cv;
    size_t left = loops.size();
    for (auto& lp : loops) {
      bool posted = lp->Post([&, lp = lp.get()] {
        std::vector<std::shared_ptr<connection>> all;
        for (auto& [p, c] : lp->Conns()) all.push_back(c);
        for (auto& c : all) fn(*c);
        std::lock_guard lk(m);
        left--;
        cv.notify_all();
      });
      if (!posted) {
        std::lock_guard lk(m);
        left--;
      }
    }
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return left == 0; });
  }

  // Waits until no connection is open or `until` passes; true when none is open.
  bool waitConns(Clock::time_point until) {
    MutexLock lk(core->openMu);
    while (core->open != 0) {
      if (core->openCv.WaitUntil(core->openMu, until) == std::cv_status::timeout) break;
    }
    return core->open == 0;
  }

  void stopLoops() {
    for (auto& lp : loops) lp->Stop();
  }
};

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  auto& core = *impl_->core;
  core.handler = std::make_shared<const Handler>(impl_->opts.handler);
  core.runsInline = impl_->opts.runsInline;
  core.headerTimeout = impl_->opts.headerTimeout;
  core.idleTimeout = impl_->opts.idleTimeout;
  core.bodyTimeout = impl_->opts.bodyTimeout;
  core.writeTimeout = impl_->opts.writeTimeout;
  core.maxHeaderBytes = impl_->opts.maxHeaderBytes;
  core.maxStreams = impl_->opts.maxStreamsPerConn;
  auto c = WithCancel(Context::Background());
  core.ctx = c.ctx;
  core.cancel = c.cancel;
  int handlers = std::max(1, impl_->opts.maxHandlers);
  core.workers = std::make_shared<detail::WorkerPool>(handlers);
  core.maxHandlersPerConn = impl_->opts.maxHandlersPerConn > 0 ? impl_->opts.maxHandlersPerConn : 32;
  core.maxHandlersPerPeer =
      impl_->opts.maxHandlersPerPeer > 0 ? impl_->opts.maxHandlersPerPeer : std::max(1, handlers / 2);
}

Server::~Server() { Shutdown(Duration::zero()); }

Result<void> Server::Listen(std::string_view addr) {
  std::lock_guard lk(impl_->mu);
  if (impl_->pending || impl_->started || impl_->shutdown) return Error("httpd: Listen called twice");
  auto l = ListenTCP(addr);
  if (!l) return l.error();
  impl_->port = (*l)->Port();
  impl_->pending = std::move(*l);
  return Ok();
}

int Server::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

Result<void> Server::Serve() {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->shutdown) return Ok();
    if (!impl_->pending) return Error("httpd: Serve called without Listen");
    l = std::move(impl_->pending);
  }
  if (impl_->opts.maxConns > 0 || impl_->opts.maxConnsPerPeer > 0) {
    l = NewLimitListener(std::move(l), impl_->opts.maxConns, impl_->opts.maxConnsPerPeer);
  }
  return Serve(std::move(l));
}

Result<void> Server::Serve(std::unique_ptr<Listener> l) {
  auto keep = impl_;
  auto& im = *keep;
  if (!im.opts.handler) return Error("httpd: no handler");
  if (!im.opts.tls.Valid()) return Error("httpd: no TLS identity");
  SSL_CTX* ctx = im.opts.tls.State()->ctx;
  {
    std::lock_guard lk(im.mu);
    if (im.shutdown) return Ok();
    if (im.started) return Error("httpd: Serve called twice");
    im.started = true;
    im.serving = l.get();
    if (im.port == 0) im.port = l->Port();
    im.startLoops();
  }
  size_t next = 0;
  for (;;) {
    auto c = l->Accept();
    if (!c) {
      std::lock_guard lk(im.mu);
      im.serving = nullptr;
      if (im.shutdown) return Ok();
      return c.error();
    }
    std::shared_ptr<Conn> conn(std::move(*c));
    auto& lp = im.loops[next++ % im.loops.size()];
    im.core->ConnOpened();
    bool posted = lp->Post([lp, core = im.core, ctx, conn] {
      auto cn = std::make_shared<connection>(lp, core, ctx, conn);
      cn->Start();
    });
    if (!posted) {
      (void)conn->Close();
      im.core->ConnClosed();
    }
  }
}

int Server::Shutdown(Duration grace) {
  auto& im = *impl_;
  auto deadline = Clock::now() + grace;
  {
    std::lock_guard lk(im.mu);
    if (im.stopped) return im.core->workers->Busy();
    im.stopped = true;
    im.shutdown = true;
    im.core->shuttingDown = true;
    if (im.serving != nullptr) (void)im.serving->Close();
    if (im.pending) (void)im.pending->Close();
  }
  // Loops exist once Serve started; Serve cannot start them any more now.
  im.forEachConn([](connection& c) { c.BeginShutdown(); });
  im.waitConns(deadline);
  im.core->cancel();
  im.forEachConn([](connection& c) { c.closeNow(); });
  im.waitConns(Clock::now() + std::chrono::seconds(1));
  // Handlers saw their Context end; those that ignore it are given a bounded time, then left to the pool,
  // which joins them when it is destroyed.
  int left = im.core->workers->Stop(Clock::now() + std::chrono::seconds(2));
  if (left > 0) Logf("httpd: {} handlers still running after shutdown", left);
  im.stopLoops();
  return left;
}

}  // namespace tarvik::httpd
