/*
 * Decodes PNG bytes through libpng's simplified API into RGBA pixels, and finds which of them are
 * not fully transparent.
 */
#include "tests/support/png_decode.h"

#include <png.h>

#include <algorithm>

namespace tarvik::testing {

bool DecodedPNG::AnyVisible() const {
  // Alpha is the fourth byte of each pixel.
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 0) return true;
  }
  return false;
}

std::vector<int> DecodedPNG::VisibleBox() const {
  // Starts as an inverted box, so the first visible pixel sets all four edges; x1 still at -1
  // means none was found. Edges are inclusive.
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      if (Alpha(x, y) == 0) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return {-1, -1, -1, -1};
  return {x0, y0, x1, y1};
}

std::optional<DecodedPNG> DecodePNG(std::string_view data) {
  if (!data.starts_with("\x89PNG\r\n\x1a\n")) return std::nullopt;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return std::nullopt;
  // Set before the buffer is sized, because PNG_IMAGE_SIZE depends on the format.
  img.format = PNG_FORMAT_RGBA;
  DecodedPNG out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

}  // namespace tarvik::testing
