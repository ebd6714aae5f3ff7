#include "tests/support/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarvik::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for what `ssl` last asked for; false at the deadline.
bool waitFor(int fd, SSL* ssl, int ret, Clock::time_point until) {
  int e = SSL_get_error(ssl, ret);
  short events = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, msLeft(until)) > 0;
}

}  // namespace

std::unique_ptr<TLSClient> TLSClient::Dial(int port, std::string_view alpn, std::string_view from,
                                           milliseconds timeout) {
  auto until = Clock::now() + timeout;
  std::unique_ptr<TLSClient> c(new TLSClient());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return nullptr;
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(from).c_str(), &src.sin_addr) != 1 ||
        ::bind(c->fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      return nullptr;
    }
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return nullptr;
  ::fcntl(c->fd_, F_SETFL, ::fcntl(c->fd_, F_GETFL) | O_NONBLOCK);

  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (c->ctx_ == nullptr) return nullptr;
  std::string wire;
  wire.push_back(static_cast<char>(alpn.size()));
  wire.append(alpn);
  SSL_CTX_set_alpn_protos(c->ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  SSL_set_connect_state(c->ssl_);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(c->ssl_);
    if (r == 1) break;
    if (!waitFor(c->fd_, c->ssl_, r, until)) return nullptr;
  }
  return c;
}

TLSClient::~TLSClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool TLSClient::Send(std::string_view data) {
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!data.empty()) {
    if (ended_ || ssl_ == nullptr) return false;
    ERR_clear_error();
    int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (!waitFor(fd_, ssl_, r, until)) return false;
  }
  return true;
}

int TLSClient::readSome(milliseconds timeout) {
  if (ended_ || ssl_ == nullptr) return -1;
  auto until = Clock::now() + timeout;
  char buf[16384];
  for (;;) {
    ERR_clear_error();
    int r = SSL_read(ssl_, buf, sizeof buf);
    if (r > 0) {
      got_.append(buf, static_cast<size_t>(r));
      return r;
    }
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      ended_ = true;
      return -1;
    }
    if (!waitFor(fd_, ssl_, r, until)) return 0;
  }
}

bool TLSClient::ReadUntil(std::string_view needle, milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    if (!needle.empty() && got_.find(needle) != std::string::npos) return true;
    int left = msLeft(until);
    if (left == 0) return false;
    int r = readSome(milliseconds(left));
    if (r < 0) return needle.empty() || got_.find(needle) != std::string::npos;
    if (r == 0) return false;
  }
}

bool TLSClient::WaitClosed(milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    int left = msLeft(until);
    if (left == 0) return false;
    int r = readSome(milliseconds(left));
    if (r < 0) return true;
    if (r == 0) return false;
  }
}

void TLSClient::Drop() {
  if (fd_ >= 0) {
    linger l{1, 0};  // a reset, as a vanished client's kernel would send
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  ended_ = true;
}

std::string TLSClient::H2Preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + H2Frame(4, 0, 0, ""); }

std::string TLSClient::H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>((stream >> 24) & 0x7f));
  f.push_back(static_cast<char>(stream >> 16));
  f.push_back(static_cast<char>(stream >> 8));
  f.push_back(static_cast<char>(stream));
  f.append(payload);
  return f;
}

namespace {

// An HPACK integer with an `prefix`-bit prefix, the first byte's high bits set to `high`.
void hpackInt(std::string& out, uint8_t high, int prefix, size_t v) {
  size_t max = (size_t{1} << prefix) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(high | v));
    return;
  }
  out.push_back(static_cast<char>(high | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A literal header field without indexing, new name (0x00), no Huffman coding.
void hpackLiteral(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(0);
  hpackInt(out, 0, 7, name.size());
  out.append(name);
  hpackInt(out, 0, 7, value.size());
  out.append(value);
}

}  // namespace

std::string TLSClient::H2Headers(uint32_t stream, std::string_view method, std::string_view path, bool endStream,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> extra) {
  std::string block;
  hpackLiteral(block, ":method", method);
  hpackLiteral(block, ":scheme", "https");
  hpackLiteral(block, ":path", path);
  hpackLiteral(block, ":authority", "x");
  for (const auto& [k, v] : extra) hpackLiteral(block, k, v);
  uint8_t flags = 0x4 | (endStream ? 0x1 : 0);
  return H2Frame(1, flags, stream, block);
}

std::string TLSClient::H2Data(uint32_t stream, std::string_view data, bool endStream) {
  return H2Frame(0, endStream ? 0x1 : 0, stream, data);
}

}  // namespace tarvik::testing
