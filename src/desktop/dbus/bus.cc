/*
 * Makes blocking D-Bus calls under a time limit and turns the replies into plain C++ values.
 * CallMethod owns the arguments from entry, refuses to start once the context or deadline has
 * ended, and passes a failed call to FromGError, which frees the GError and chooses the error
 * kind. The readers borrow their GVariant, accept null and answer an unexpected type with an
 * empty, zero or false value, so they can be chained onto Lookup without a check at each step.
 */
#include "desktop/dbus/bus.h"

#include <cmath>
#include <limits>

#include "base/unicode.h"

namespace tarvik::desktop {

Error FromGError(GError* err, const Context* ctx) {
  if (err == nullptr) return Error("unknown D-Bus failure");
  // Both tests are needed: the context may end just as some other failure arrives, and that
  // failure must still be reported as itself.
  if (ctx != nullptr && ctx->Done() && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(err);
    return ctx->Err();
  }
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    g_error_free(err);
    return Error("context deadline exceeded", ErrKind::kDeadlineExceeded);
  }
  ErrKind kind = ErrKind::kOther;
  if (g_dbus_error_is_remote_error(err)) {
    gchar* name = g_dbus_error_get_remote_error(err);
    // `n` points into `name`, so the comparisons come before g_free. The name can be parsed out of
    // the message prefix, so it is read before that prefix is stripped.
    std::string_view n = name != nullptr ? name : "";
    if (n == "org.freedesktop.DBus.Error.NameHasNoOwner" || n == "org.freedesktop.DBus.Error.ServiceUnknown") {
      kind = ErrKind::kNameMissing;
    }
    g_free(name);
    g_dbus_error_strip_remote_error(err);
  }
  Error e(err->message != nullptr ? err->message : "D-Bus failure", kind);
  g_error_free(err);
  return e;
}

Result<Variant> CallMethod(GDBusConnection* conn, const Context& ctx, Clock::time_point deadline, const Call& c,
                           GVariant* args, const GVariantType* replyType) {
  // Sinks a floating `args` before the first return, so the early exits release it too.
  Variant ownedArgs(args);
  if (auto live = ctx.Check(); !live) return live.error();
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // Rounded up so that 0.4 ms left becomes 1, not 0. An elapsed deadline must stop here, because
  // GDBus reads a timeout of -1 as its default timeout.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return Error("context deadline exceeded", ErrKind::kDeadlineExceeded);
  int timeoutMs = left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);

  GRef<GCancellable> cancel(g_cancellable_new());
  // The callback holds a bare pointer, so the registration has to end before `cancel` goes out of
  // scope.
  auto reg = ctx.OnCancel([p = cancel.get()] { g_cancellable_cancel(p); });
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, c.dest, c.path, c.iface, c.method, ownedArgs.get(), replyType,
                                                G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancel.get(), &err);
  reg.Reset();
  if (reply == nullptr) return FromGError(err, &ctx);
  return Variant(reply);
}

std::string VariantText(GVariant* v) {
  if (v == nullptr) return {};
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    gsize n = 0;
    const gchar* s = g_variant_get_string(v, &n);
    return std::string(s, n);
  }
  return {};
}

int64_t VariantInt(GVariant* v) {
  if (v == nullptr) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) {
    guint64 u = g_variant_get_uint64(v);
    return u > static_cast<guint64>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
    double d = std::trunc(g_variant_get_double(v));
    if (std::isnan(d)) return 0;
    // 2^63 is exactly representable; everything at or above it (and below -2^63) saturates.
    if (d >= 9223372036854775808.0) return kMax;
    // Strictly below: -2^63 itself fits and is cast.
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(d);
  }
  return 0;
}

bool VariantFlag(GVariant* v) {
  return v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
}

namespace {

// Trimming only decides whether an entry counts; a kept entry is added with its own spaces. "A", "
// ", "B" gives "A、B".
void appendNonBlank(std::string& out, std::string_view s) {
  if (TrimSpace(s).empty()) return;
  if (!out.empty()) out += "、";
  out += s;
}

}  // namespace

std::string AsStringList(GVariant* v) {
  if (v == nullptr) return {};
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return VariantText(v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = g_variant_n_children(v);
    for (gsize i = 0; i < n; ++i) {
      gsize len = 0;
      Variant item(g_variant_get_child_value(v, i));
      const gchar* s = g_variant_get_string(item.get(), &len);
      appendNonBlank(out, std::string_view(s, len));
    }
    return out;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("av"))) {
    gsize n = g_variant_n_children(v);
    for (gsize i = 0; i < n; ++i) {
      Variant boxed(g_variant_get_child_value(v, i));
      // Each "av" element is itself a variant box, so the string test needs the value inside it.
      Variant item(g_variant_get_variant(boxed.get()));
      if (g_variant_is_of_type(item.get(), G_VARIANT_TYPE_STRING)) appendNonBlank(out, VariantText(item.get()));
    }
  }
  return out;
}

Variant Lookup(GVariant* dict, const char* key) {
  if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return Variant();
  return Variant(g_variant_lookup_value(dict, key, nullptr));
}

}  // namespace tarvik::desktop
