// D-Bus fixtures for tests: a private dbus-daemon on a socket in a temporary directory (stoppable and
// restartable at the same address), and FakePeer, a bus client that owns names and answers method calls
// with whatever a test says — replies of any type, D-Bus errors, or no answer at all — so the code under
// test meets real buses, real peers and real wire messages.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tarvik::testing {

class PrivateBus {
 public:
  // Starts dbus-daemon with the session configuration on a fresh socket; Address() is empty on failure.
  PrivateBus();
  ~PrivateBus();
  const std::string& Address() const { return address_; }
  // Ends the daemon (SIGKILL, as a crash would) and starts a new one on the same socket path.
  void Stop();
  bool Start();

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

// One incoming method call as the peer saw it.
struct PeerCall {
  std::string sender;
  std::string path;
  std::string iface;
  std::string member;
  std::string signature;  // of the arguments, e.g. "ss"
  std::string args;       // g_variant_print of the argument tuple
};

// What the peer answers: a reply body (a tuple, e.g. g_variant_new("(s)", ...)), a D-Bus error, or nothing.
struct PeerReply {
  GVariant* body = nullptr;   // floating or owned; sent as the reply (null: empty reply)
  std::string errorName;      // when set, an error reply with `errorText`
  std::string errorText;
  bool never = false;         // no reply at all
  static PeerReply Value(GVariant* body) { return {body, "", "", false}; }
  static PeerReply Fail(std::string name, std::string text) { return {nullptr, std::move(name), std::move(text), false}; }
  static PeerReply Never() { return {nullptr, "", "", true}; }
};

class FakePeer {
 public:
  using Handler = std::function<PeerReply(const PeerCall&)>;
  // Connects to `address`, takes `names` and answers calls to any object through `handler` (which runs on
  // GDBus's worker thread). Connected() is false on failure.
  FakePeer(const std::string& address, const std::vector<std::string>& names, Handler handler);
  ~FakePeer();
  bool Connected() const { return conn_ != nullptr; }
  GDBusConnection* Conn() const { return conn_; }
  // Every call received so far.
  std::vector<PeerCall> Calls();
  // Emits a signal from this peer.
  void Emit(const char* path, const char* iface, const char* member, GVariant* body);
  // Releases a name (the bus tells watchers that the owner went away).
  void Release(const std::string& name);

 private:
  static GDBusMessage* filter(GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer self);

  GDBusConnection* conn_ = nullptr;
  unsigned filterID_ = 0;
  Handler handler_;
  std::mutex mu_;
  std::vector<PeerCall> calls_;
};

// A fake MPRIS player's Properties.GetAll reply: the Player properties with the given status and metadata
// (an a{sv} dictionary; null for none).
GVariant* PlayerProps(const char* status, GVariant* metadata);

}  // namespace tarvik::testing
