// Result<T> and Error: errors are values. A Result holds either a value or an Error, with the shape of
// std::expected (has_value, value, error, *, ->). It is our own type because libstdc++ 12's std::expected
// is not usable from clang 16, and the tree must build with both compilers.
//
// An Error carries a text, an optional cause (the error it wraps) and an optional kind. Texts of wrapped
// errors join as "outer: cause"; Is(kind) looks through every cause, so distinguished errors keep their
// identity however deeply they are wrapped. Errors are immutable values and safe to share between threads.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvik {

// Kinds of errors that callers branch on. kOther is every error nobody tests for.
enum class ErrKind {
  kOther,
  kNotExist,          // a file or directory is absent (ENOENT)
  kExist,             // exclusive creation found the file already there (EEXIST)
  kCanceled,          // the Context was cancelled
  kDeadlineExceeded,  // the Context's deadline passed
  kClosed,            // a channel or connection was closed
  kNoPlayer,
  kBridgeMissing,
  kNameMissing,  // a D-Bus name has no owner, or the service is unknown
  kBadPlayerName,
  kUnknownAction,
  kNoTrackID,
  kIconNotFound,
  kCorrupt,
};

class Error {
 public:
  explicit Error(std::string text, ErrKind kind = ErrKind::kOther) : text_(std::move(text)), kind_(kind) {}

  // "prefix: <this text>", keeping this error as the cause, so Is() still finds its kind.
  Error Wrap(std::string_view prefix) const {
    Error e(std::string(prefix) + ": " + text_);
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }
  // An error with its own text that keeps `cause` for identity tests (messages such as
  // "<cause text>: \"<name>\"", where the cause's text comes first and is already part of `text`).
  static Error WithCause(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }
  // Two errors joined: texts separated by one line feed; both stay causes for Is().
  static Error Join(const Error& a, const Error& b) {
    Error e(a.text_ + "\n" + b.text_);
    e.cause_ = std::make_shared<const Error>(a);
    e.cause2_ = std::make_shared<const Error>(b);
    return e;
  }

  // True when this error or any error in its chain of causes has `kind`.
  bool Is(ErrKind kind) const {
    if (kind_ == kind) return true;
    return (cause_ && cause_->Is(kind)) || (cause2_ && cause2_->Is(kind));
  }
  const std::string& Text() const { return text_; }
  ErrKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string text_;
  ErrKind kind_ = ErrKind::kOther;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Error> cause2_;
};

// An error from an errno value, in the common shape "<op> <path>: <strerror>" (or "<op>: <strerror>" when
// `path` is empty). ENOENT gives kind kNotExist, EEXIST kind kExist.
Error ErrnoError(std::string_view op, std::string_view path, int err);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T other) const& { return has_value() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::make_shared<const Error>(std::move(err))) {}  // NOLINT: implicit by design

  bool has_value() const { return !err_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const { assert(!has_value()); return *err_; }

 private:
  std::shared_ptr<const Error> err_;
};

inline Result<void> Ok() { return {}; }

}  // namespace tarvik
