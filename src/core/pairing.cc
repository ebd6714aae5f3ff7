/*
 * Turns a listen address, a fingerprint and a token into a scannable pairing block, and a random
 * code into an enrollment block. For pairing, PrintPairing guesses the address a phone can dial,
 * packs it with the other values through PairingString and has RenderQR draw the result. For
 * enrollment, PrintEnrollment makes a code, opens its window and only then prints, using the same
 * RenderQR. Both collect the whole block in one string and write it with a single insertion and a
 * flush; no state is kept between calls.
 */
#include "core/pairing.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <ctime>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/escape.h"
#include "base/netaddr.h"
#include "core/clients.h"

namespace tarvik::core {

namespace {

constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr Duration kEnrollWindow = std::chrono::minutes(5);
constexpr int kQuietZone = 4;

// Escapes a URI authority: unreserved characters and the sub-delimiters, ':', '[', ']', '<', '>' and '"'
// stay, a blank becomes %20, every other byte %XX.
std::string escapeAuthority(std::string_view s) {
  // The percent sign is not in the list, so a literal % becomes %25 and cannot pass for an escape;
  // / and ? are escaped too, so the authority cannot end early.
  constexpr std::string_view kKeep = "-_.~!$&'()*+,;=:[]<>\"";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kKeep.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string clockTime(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);  // whole seconds
  std::tm local{};
  localtime_r(&tt, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::string GuessTarget(std::string_view addr, const NetEnv& env) {
  std::string host, port;
  if (auto hp = SplitHostPort(addr)) {
    host = hp->host;
    port = hp->port;
  } else {
    std::string_view p = addr;
    // Text that does not split is taken as a bare port, with or without its colon: 9099 gives port
    // 9099 and an empty host, which is filled in below.
    if (!p.empty() && p.front() == ':') p.remove_prefix(1);
    port = std::string(p);
  }
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = LanIPv4(env);
    if (host.empty()) host = "127.0.0.1";
  }
  // A colon in the host means IPv6; the brackets keep it apart from the port separator.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string PairingString(std::string_view shown, std::string_view fingerprint, std::string_view lan,
                          std::string_view host, std::string_view token) {
  std::string s = "trvk://" + escapeAuthority(shown) + "?f=" + QueryEscape(fingerprint);
  if (!lan.empty()) s += "&l=" + QueryEscape(lan);
  s += "&n=" + QueryEscape(host) + "&t=" + QueryEscape(token);
  return s;
}

std::optional<std::string> RenderQR(std::string_view payload) {
  std::string text(payload);
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (!qr) return std::nullopt;
  const int width = qr->width;
  const int n = width + 2 * kQuietZone;
  // Coordinates include the quiet zone; anything outside the symbol counts as light and is
  // therefore drawn. The low bit of a libqrencode module byte is its colour.
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (qr->data[y * width + x] & 1) != 0;
  };
  // Dark modules stay in the terminal's background colour and light ones are drawn, so the code reads
  // on a light-on-dark terminal.
  std::string out;
  for (int y = 0; y < n; y += 2) {
    for (int x = 0; x < n; x++) {
      bool upper = dark(x, y);
      // QR widths are odd, so n is odd and the last line has one row: width 21 gives n = 29 and 15
      // lines.
      if (y + 1 == n) {
        out += upper ? " " : "▀";
        continue;
      }
      bool lower = dark(x, y + 1);
      if (upper && lower) {
        out += " ";
      } else if (!upper && !lower) {
        out += "█";
      } else if (!upper) {
        out += "▀";
      } else {
        out += "▄";
      }
    }
    out += "\n";
  }
  QRcode_free(qr);
  return out;
}

void PrintPairing(std::ostream& out, const Config& cfg, std::string_view fingerprint, std::string_view addr,
                  std::string_view advertise, bool firstRun, const PairingEnv& env) {
  std::string host = env.hostname ? env.hostname() : std::string();
  std::string target = GuessTarget(addr, env.net);
  std::string shown = advertise.empty() ? target : std::string(advertise);
  // Set only when the advertised address differs from the guess, so the same address is not
  // printed or encoded twice.
  std::string lan = !advertise.empty() && advertise != target ? target : std::string();
  std::string ps = PairingString(shown, fingerprint, lan, host, cfg.token);

  std::string s;
  if (firstRun) s += "\n首次运行，已生成新的 token 和自签证书。\n";
  s += "\n=== 配对信息 ===\n";
  s += "地址      : " + shown + "\n";
  if (!lan.empty()) s += "内网地址  : " + lan + "\n";
  s += "token     : " + cfg.token + "\n";
  s += fmt::format("证书指纹  : {}\n", fingerprint);
  s += "配对串    : " + ps + "\n";
  if (auto qr = RenderQR(ps)) s += "\n" + *qr;
  if (auto addrs = LanAddrs(env.net); !addrs.empty()) {
    s += "\n本机地址: ";
    for (size_t i = 0; i < addrs.size(); i++) s += (i ? "  " : "") + addrs[i];
    s += "\n";
  }
  s += "换地址（比如公网域名）时手机端只改主机名即可，token 和指纹不变。\n";
  s += "重新打印这段信息: tarvik-agent -pair\n";
  s += "\n";
  out << s;
  out.flush();
}

Result<std::string> NewEnrollCode() {
  auto bytes = RandomBytes(8);
  if (!bytes) return bytes.error();
  std::string code;
  // 256 is a multiple of 32, so the mask favours no symbol; byte 0xEA gives index 10, the letter
  // A.
  for (unsigned char b : *bytes) code += kCodeAlphabet[b & 0x1F];
  return code;
}

Result<void> PrintEnrollment(std::ostream& out, const std::string& confDir,
                             std::chrono::system_clock::time_point now) {
  auto code = NewEnrollCode();
  if (!code) return code.error();
  // The window opens before anything is printed, so a code on screen has a window behind it. Both
  // use the same now, which keeps the printed closing time equal to the stored one.
  if (auto r = OpenEnrollment(confDir, *code, kEnrollWindow, now); !r) return r.error();

  std::string s;
  s += "\n=== 控制通道注册窗口 ===\n";
  s += "注册码    : " + *code + "\n";
  s += "有效期至  : " + clockTime(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(kEnrollWindow)) + "（" + FormatDuration(kEnrollWindow) + " 后关闭）\n";
  if (auto qr = RenderQR("trvkctl://" + *code)) s += "\n" + *qr;
  s += "\n在窗口关闭前用手机扫码，App 会把它在 Keystore 里生成的证书交上来。\n";
  s += "窗口是一次性的：登记成功一台设备后立刻失效，再要登记就重新跑一次。\n";
  s += "重开窗口: tarvik-agent -pair-control\n";
  s += "\n";
  out << s;
  out.flush();
  return Ok();
}

}  // namespace tarvik::core
