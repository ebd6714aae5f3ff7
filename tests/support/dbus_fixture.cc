/*
 * Provides both ends of a test bus: a dbus-daemon run as a child process, and a client that
 * answers the calls reaching it. PrivateBus keeps its address across Stop() and Start(), since the
 * socket path depends only on its temporary directory. FakePeer puts a filter on its connection;
 * an incoming call is recorded under mu_, handed to the handler on GDBus's worker thread and
 * answered there, while tests read the record through Calls().
 */
#include "tests/support/dbus_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarvik::testing {

PrivateBus::PrivateBus() {
  if (dir_.Path().empty()) return;
  address_ = "unix:path=" + dir_.Path() + "/bus";
  if (!Start()) address_.clear();
}

PrivateBus::~PrivateBus() { Stop(); }

// SIGKILL gives the daemon no chance to remove its socket, so the file is deleted here after
// Wait(). With no daemon the call does nothing, which lets the destructor follow an explicit
// Stop().
void PrivateBus::Stop() {
  if (!daemon_) return;
  daemon_->Kill();
  daemon_->Wait();
  daemon_.reset();
  ::unlink((dir_.Path() + "/bus").c_str());
}

// The daemon prints its address into the pipe that ReadUntil() reads: the first wait finds the
// start of the address, the second a line break. On a timeout daemon_ stays set, so Stop() still
// ends the process.
bool PrivateBus::Start() {
  std::string socket = dir_.Path() + "/bus";
  daemon_ = ChildProcess::Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                 "--address=unix:path=" + socket});
  if (!daemon_) return false;
  // The address is printed once the socket listens.
  return daemon_->ReadUntil("unix:path=", std::chrono::seconds(10)) && daemon_->ReadUntil("\n", std::chrono::seconds(5));
}

FakePeer::FakePeer(const std::string& address, const std::vector<std::string>& names, Handler handler)
    : handler_(std::move(handler)) {
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  conn_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (conn_ == nullptr) {
    g_error_free(err);
    return;
  }
  // With exit-on-close on, losing the bus, as after PrivateBus::Stop(), would end the whole test
  // process.
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
  // The filter goes in before the names are requested, so a call sent as soon as a name is owned
  // already meets it.
  filterID_ = g_dbus_connection_add_filter(conn_, &FakePeer::filter, this, nullptr);
  for (const auto& n : names) {
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", n.c_str(), 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }
}

FakePeer::~FakePeer() {
  if (conn_ == nullptr) return;
  g_dbus_connection_remove_filter(conn_, filterID_);
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

std::vector<PeerCall> FakePeer::Calls() {
  std::lock_guard l(mu_);
  return calls_;
}

void FakePeer::Emit(const char* path, const char* iface, const char* member, GVariant* body) {
  // A floating body is consumed here; the null destination makes the signal a broadcast.
  g_dbus_connection_emit_signal(conn_, nullptr, path, iface, member, body, nullptr);
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

void FakePeer::Release(const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r != nullptr) g_variant_unref(r);
}

// Runs on GDBus's worker thread for every message; method calls addressed to this peer are answered here
// and consumed, everything else (replies to our own calls, signals) passes on.
GDBusMessage* FakePeer::filter(GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer p) {
  auto* self = static_cast<FakePeer*>(p);
  if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
  PeerCall call;
  // GDBus returns null for a header field that the message lacks, and std::string must not be
  // built from null.
  auto str = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  call.sender = str(g_dbus_message_get_sender(m));
  call.path = str(g_dbus_message_get_path(m));
  call.iface = str(g_dbus_message_get_interface(m));
  call.member = str(g_dbus_message_get_member(m));
  call.signature = str(g_dbus_message_get_signature(m));
  if (GVariant* body = g_dbus_message_get_body(m)) {
    // FALSE leaves out type annotations: an int32 5 and a uint32 5 both print as (5,), and only
    // the signature tells them apart.
    gchar* printed = g_variant_print(body, FALSE);
    call.args = printed;
    g_free(printed);
  }
  {
    // The lock covers just the append, so the handler may call Calls() without a deadlock and
    // finds the present call there.
    std::lock_guard l(self->mu_);
    self->calls_.push_back(call);
  }
  PeerReply reply = self->handler_(call);
  if (!reply.never) {
    GDBusMessage* out = nullptr;
    if (!reply.errorName.empty()) {
      out = g_dbus_message_new_method_error_literal(m, reply.errorName.c_str(), reply.errorText.c_str());
    } else {
      out = g_dbus_message_new_method_reply(m);
      if (reply.body != nullptr) g_dbus_message_set_body(out, reply.body);
    }
    g_dbus_connection_send_message(c, out, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(out);
  } else if (reply.body != nullptr) {
    // Sinking turns a floating reference into an owned one, so that the unref releases the unsent
    // body.
    g_variant_unref(g_variant_ref_sink(reply.body));
  }
  // Returning null tells GDBus that the message was consumed, which leaves the filter to drop the
  // reference it was given.
  g_object_unref(m);
  return nullptr;
}

GVariant* PlayerProps(const char* status, GVariant* metadata) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "PlaybackStatus", g_variant_new_string(status));
  g_variant_builder_add(&b, "{sv}", "Position", g_variant_new_int64(12'345'678));
  g_variant_builder_add(&b, "{sv}", "CanGoNext", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&b, "{sv}", "CanGoPrevious", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&b, "{sv}", "CanPause", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&b, "{sv}", "CanPlay", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&b, "{sv}", "CanSeek", g_variant_new_boolean(TRUE));
  if (metadata != nullptr) g_variant_builder_add(&b, "{sv}", "Metadata", metadata);
  // Building the tuple from the builder also ends the builder, so it needs no separate end or
  // clear.
  return g_variant_new("(a{sv})", &b);
}

}  // namespace tarvik::testing
