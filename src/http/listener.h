// Listeners hand accepted TCP connections to the server: a plain TCP listener, and a wrapper that limits how
// many connections are open at once. Accept blocks the calling thread (the server runs it on its own
// thread), so a full limit leaves further clients waiting in the kernel's listen queue.
//
// Thread-safety: Accept and Close of a listener may run concurrently (Close wakes a waiting Accept); a Conn
// is used by one owner at a time, but its Close may be called any number of times.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvik::httpd {

// The error text of Accept after Close (kind kClosed).
inline constexpr std::string_view kErrListenerClosed = "use of closed network connection";

// One accepted connection; owns its socket.
class Conn {
 public:
  virtual ~Conn() = default;
  // The connected socket (non-blocking, close-on-exec). Valid until Close.
  virtual int Fd() const = 0;
  // The peer as "host:port", IPv6 in brackets, IPv4-mapped IPv6 as IPv4.
  virtual std::string RemoteAddr() const = 0;
  // Closes the socket. Later calls do nothing and return an error of kind kClosed.
  virtual Result<void> Close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. Errors: the listener was closed (kind kClosed, text
  // kErrListenerClosed), or an accept failure that is not temporary.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops listening and wakes a waiting Accept. A second call returns an error of kind kClosed.
  virtual Result<void> Close() = 0;
  // The bound TCP port (0 when not a TCP listener).
  virtual int Port() const = 0;
};

// Listens on `addr` ("host:port"; an empty host or "::" listens on every IPv4 and IPv6 address, falling back
// to IPv4 alone without IPv6; "0.0.0.0" on every IPv4 address; port 0 or an empty port picks a free port;
// service names are looked up). Errors: malformed address, unknown host or service, socket/bind/listen
// failures, all as "listen tcp <addr>: <reason>".
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);

// Wraps `inner` so that at most `slots` connections are open at once (0: no bound) and, with `perPeer` > 0,
// at most `perPeer` of them come from one peer address (host part; the port does not count). A slot is
// taken before the wrapped Accept and given back when the connection is closed (only the first Close of a
// connection counts), or at once when the wrapped Accept fails. A connection from an address that holds
// `perPeer` already is closed at once and never returned. Close wakes an Accept that waits for a slot; it
// then fails with kErrListenerClosed.
std::unique_ptr<Listener> NewLimitListener(std::unique_ptr<Listener> inner, int slots, int perPeer = 0);

}  // namespace tarvik::httpd
