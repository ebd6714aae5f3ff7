// Fuzz entry point for the agent's handling of icon file bytes before anything decodes them: SVG sniffing,
// gzip inflation with its cap, the "currentColor" rewrite (RE2 on sanitised text), and raster header
// parsing with the size bound. The input is one icon file. Checks: inflation never exceeds its cap, the
// rewrite leaves text without "currentColor" alone and never grows a text more than the longest colour
// allows, and a header that passes the bound declares a size a decoder may allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/icon_input.h"

namespace {

using namespace tarvik::desktop;

// Small enough to keep runs fast, large enough for many blocks of output.
constexpr size_t kFuzzCap = 256 << 10;

void rewrite(std::string_view svg) {
  std::string out = ResolveCurrentColor(svg);
  if (svg.find("currentColor") == std::string_view::npos) {
    if (out != svg) std::abort();
    return;
  }
  // Each "currentColor" (12 bytes) becomes a colour taken from the text itself, at most as long as the text.
  size_t n = 0;
  for (size_t at = 0; (at = svg.find("currentColor", at)) != std::string_view::npos; at += 12) n++;
  if (out.size() > svg.size() + n * svg.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (LooksLikeSVG(in)) {
    if (IsGzip(in)) {
      auto svg = Gunzip(in, kFuzzCap);
      if (svg) {
        if (svg->size() > kFuzzCap) std::abort();
        rewrite(*svg);
      }
    } else {
      rewrite(in);
    }
    return 0;
  }
  auto info = ParseRasterHeader(in);
  if (!info) return 0;
  if (info->width < 0 || info->height < 0) std::abort();
  if (CheckRasterSize(*info)) {
    if (info->width < 1 || info->height < 1 || info->width > kMaxRasterSide || info->height > kMaxRasterSide) {
      std::abort();
    }
  }
  return 0;
}
