/*
 * Keeps header fields in a vector searched from the front, and builds the plain-text error replies
 * and whole-body reads that handlers use. The linear scan allows repeated names and preserves
 * their order. WriteError finishes the header before it writes the status, since later header
 * changes have no effect.
 */
#include "http/message.h"

#include "base/strings.h"

namespace tarvik::httpd {

// --- Headers --------------------------------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

// Rebuilds the list in one pass, moving the other fields across: X-A, Content-Type, x-a becomes
// x-A, Content-Type after setting x-A. `name` and `value` must not view text held in this object,
// which is moved from before they are copied.
void Headers::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  std::vector<Field> out;
  out.reserve(fields_.size() + 1);
  for (auto& f : fields_) {
    if (!EqualFoldASCII(f.first, name)) {
      out.push_back(std::move(f));
    } else if (!placed) {
      out.emplace_back(std::string(name), std::string(value));
      placed = true;
    }
  }
  if (!placed) out.emplace_back(std::string(name), std::string(value));
  fields_ = std::move(out);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// --- Replies and bodies ---------------------------------------------------------------------------

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.Header();
  // A length set earlier for another body would not match the message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }

Result<std::string> ReadBody(Request& r, size_t limit) {
  std::string out;
  if (r.body == nullptr) return out;
  char buf[16384];
  for (;;) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit: with a limit of 10 and 8 bytes
    // held, 2 more fit and 3 fail.
    if (out.size() + *n > limit) return Error("httpd: request body too large");
    out.append(buf, *n);
  }
}

}  // namespace tarvik::httpd
