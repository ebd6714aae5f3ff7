// Decodes a PNG into straight-alpha RGBA for tests that check rendered icons: size, signature, where the
// picture lies and what colour it has. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::testing {

struct DecodedPNG {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // rows of 4 × width bytes

  const uint8_t* At(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
  uint8_t Alpha(int x, int y) const { return At(x, y)[3]; }
  // Whether any pixel has a non-zero alpha.
  bool AnyVisible() const;
  // The smallest rectangle holding every pixel with a non-zero alpha, as {x0, y0, x1, y1} inclusive; all -1
  // when nothing is visible.
  std::vector<int> VisibleBox() const;
};

// nullopt unless `data` starts with the PNG signature and decodes.
std::optional<DecodedPNG> DecodePNG(std::string_view data);

}  // namespace tarvik::testing
