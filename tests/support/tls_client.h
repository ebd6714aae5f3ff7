// A raw TLS client for tests that must send exactly the bytes a hostile or broken client would: a partial
// header, a body that never comes, an endless chunk line, hand-made HTTP/2 frames. Blocking calls with
// timeouts over one socket; no certificate checks. One thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tarvik::testing {

class TLSClient {
 public:
  // Connects to 127.0.0.1:`port` from the source address `from` (any 127.x.y.z; empty: the kernel's
  // choice) and completes the handshake offering `alpn` ("h2" or "http/1.1"). Null on failure.
  static std::unique_ptr<TLSClient> Dial(int port, std::string_view alpn, std::string_view from = "",
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Sends all of `data`; false when the connection failed.
  bool Send(std::string_view data);
  // Reads what arrives within `timeout` until `needle` was seen (empty needle: until the connection ends);
  // returns whether it was. Everything read is kept in Received().
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // True when the server ends the connection (close_notify, FIN or reset) within `timeout`; what arrives
  // before that is kept in Received().
  bool WaitClosed(std::chrono::milliseconds timeout);
  const std::string& Received() const { return got_; }
  // Closes the socket at once, without close_notify.
  void Drop();

  // The HTTP/2 client preface followed by an empty SETTINGS frame.
  static std::string H2Preface();
  // A HEADERS frame on `stream` (END_HEADERS set; END_STREAM when `endStream`) for `method` `path` with
  // :scheme https and :authority x, every field a literal without indexing or Huffman coding, plus
  // `extra` as "name: value" pairs (lower-case names).
  static std::string H2Headers(uint32_t stream, std::string_view method, std::string_view path,
                               bool endStream,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {});
  // A DATA frame on `stream`.
  static std::string H2Data(uint32_t stream, std::string_view data, bool endStream);
  // A frame of any type.
  static std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);

 private:
  TLSClient() = default;
  // One read of what arrives within `timeout`: >0 bytes read, 0 timeout, -1 the connection ended.
  int readSome(std::chrono::milliseconds timeout);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ended_ = false;
  std::string got_;
};

}  // namespace tarvik::testing
