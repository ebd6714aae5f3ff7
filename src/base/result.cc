/*
 * Builds an Error from an errno value: the text is assembled piece by piece, and two codes get a
 * kind callers can test.
 */
#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace tarvik {

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  ErrKind kind = ErrKind::kOther;
  if (err == ENOENT) kind = ErrKind::kNotExist;
  if (err == EEXIST) kind = ErrKind::kExist;
  return Error(std::move(text), kind);
}

}  // namespace tarvik
