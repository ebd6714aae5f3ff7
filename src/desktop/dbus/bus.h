// The D-Bus plumbing under the desktop code: owned GLib references, method calls bounded by a Context and
// a time limit, and the rules for reading variant values. Internal to src/desktop (and its tests).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace tarvik::desktop {

// An owned reference to a GObject (connections, cancellables).
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* p) : p_(p) {}  // adopts the reference
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(T* p = nullptr) {
    if (p_ != nullptr) g_object_unref(p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};
using Conn = GRef<GDBusConnection>;

// An owned GVariant: adopts a full reference, or sinks a floating one.
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* v) : v_(v != nullptr ? g_variant_take_ref(v) : nullptr) {}
  Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      if (v_ != nullptr) g_variant_unref(v_);
      v_ = std::exchange(o.v_, nullptr);
    }
    return *this;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() {
    if (v_ != nullptr) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  GVariant* v_ = nullptr;
};

// An Error from a GError (which it frees). D-Bus errors keep their message without GDBus's
// "GDBus.Error:<name>: " prefix; NameHasNoOwner and ServiceUnknown get kind kNameMissing. A call that
// ended because `ctx` ended reports the context's error.
Error FromGError(GError* err, const Context* ctx = nullptr);

// One method call on `conn`, waiting for its reply at most until `deadline` (and the Context's own
// deadline); cancelling `ctx` cancels the call. `args` (null: no arguments) is consumed:
// the call takes its reference. `replyType` null accepts any reply.
struct Call {
  const char* dest;
  const char* path;
  const char* iface;
  const char* method;
};
Result<Variant> CallMethod(GDBusConnection* conn, const Context& ctx, Clock::time_point deadline, const Call& c,
                           GVariant* args = nullptr, const GVariantType* replyType = nullptr);

// Reading variant values (a null `v` is a missing entry):
// text: a string or object path gives its text, anything else "".
std::string VariantText(GVariant* v);
// integer: 64- and 32-bit integers, signed or unsigned, give their value (unsigned 64-bit above the signed
// range saturates); a double is truncated toward zero and saturates at the range, NaN gives 0; anything
// else 0.
int64_t VariantInt(GVariant* v);
// flag: a boolean gives its value, anything else false.
bool VariantFlag(GVariant* v);
// A string list's non-blank entries (or a variant list's string entries) joined with "、"; a single string
// unchanged; anything else "".
std::string AsStringList(GVariant* v);
// The value of `key` in a dictionary of string to variant (the inner value, unboxed), or null. The
// returned reference belongs to the caller.
Variant Lookup(GVariant* dict, const char* key);

}  // namespace tarvik::desktop
