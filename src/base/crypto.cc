#include "base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <utility>

#include "base/base64.h"
#include "base/strings.h"

namespace tarvik {
namespace {

// One line of PEM text without its line feed and trailing blanks, and the text after it.
std::pair<std::string_view, std::string_view> pemLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t next = i == std::string_view::npos ? data.size() : i + 1;
  std::string_view line = data.substr(0, i == std::string_view::npos ? data.size() : i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, data.substr(next)};
}

}  // namespace

Error OpenSSLError(std::string_view what) {
  std::string text(what);
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error(std::move(text));
}

Result<std::string> RandomBytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    return OpenSSLError("random source");
  }
  return b;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::optional<PemBlock> PemDecodeFirst(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  while (true) {
    if (StartsWith(rest, kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (size_t at = rest.find("\n-----BEGIN "); at != std::string_view::npos) {
      rest.remove_prefix(at + 1 + kBegin.size());
    } else {
      return std::nullopt;
    }
    // Every failure below resumes the search after this BEGIN line.
    auto [typeLine, afterType] = pemLine(rest);
    rest = afterType;
    if (!EndsWith(typeLine, kDashes)) continue;
    PemBlock block;
    block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

    // Optional "Key: value" header lines.
    bool headers = false;
    std::string_view body = rest;
    while (true) {
      if (body.empty()) return std::nullopt;
      auto [line, next] = pemLine(body);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      body = next;
    }

    size_t endIndex = 0, trailerIndex = 0;
    if (!headers && StartsWith(body, kEnd.substr(1))) {
      trailerIndex = kEnd.size() - 1;
    } else {
      endIndex = body.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kEnd.size();
    }
    std::string_view trailer = body.substr(trailerIndex);
    size_t trailerLen = block.type.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!StartsWith(trailer, block.type) || !EndsWith(trailer, kDashes)) continue;
    if (!pemLine(restOfLine).first.empty()) continue;

    std::string b64;
    for (char c : body.substr(0, endIndex)) {
      if (c != ' ' && c != '\t') b64 += c;
    }
    auto bytes = Base64StdDecode(b64);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    return block;
  }
}

std::string FingerprintDER(std::string_view der) { return Base64URLEncode(Sha256(der)); }

Result<std::string> CertFingerprint(std::string_view certPEM) {
  auto block = PemDecodeFirst(certPEM);
  if (!block) return Error("证书文件不是合法的 PEM");
  return FingerprintDER(block->bytes);
}

}  // namespace tarvik
