// Icon drawing for the render helper process ("tarvik-render"): SVG through librsvg and cairo, PNG, JPEG and
// GIF through stb's decoders and its Catmull–Rom resampler, and PNG encoding through libpng. This library is
// what pulls librsvg, cairo, pango, fontconfig and gdk-pixbuf into a process, so only the helper links it;
// the agent reaches it over the framing of desktop/icon_protocol.h and never loads these libraries itself.
//
// Inputs come from arbitrary files: the agent has already capped their size, inflated compressed SVG and
// checked raster headers, and these functions check the sizes again before anything is allocated for
// pixels. Thread-safe (librsvg handles and stb calls are per call), though the helper runs one job at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/icon_protocol.h"

namespace tarvik::desktop::render {

// Draws SVG text onto a transparent `size` × `size` canvas: the view box (or `size` × `size` when it is
// absent, empty or not a number) scaled to fit with its aspect ratio kept and centred, then encoded as PNG.
// Errors: the parser's or renderer's message ("SVG 解析失败: …", "SVG 渲染失败: …"), and
// "SVG 渲染结果完全透明，解析器可能不支持其中的某些特性" when no pixel was drawn.
Result<std::string> RasterizeSVG(std::string_view svg, int size);

// Decodes a PNG, JPEG or GIF image (the first frame) and resamples it with the Catmull–Rom kernel into the
// centre of a transparent `size` × `size` canvas, aspect ratio kept; encoded as PNG. Errors: the decoder's
// reason, "image: unknown format", "图标位图尺寸非法", and the refusal of images over 4096 pixels on a side.
Result<std::string> RescaleRaster(std::string_view data, int size);

// PNG of `w` × `h` straight-alpha RGBA pixels (rows of 4 × `w` bytes). Errors: libpng's message.
Result<std::string> EncodePNG(const unsigned char* rgba, int w, int h);

// One job of the helper.
Result<std::string> RunJob(renderproto::JobKind kind, std::string_view payload, int size);

}  // namespace tarvik::desktop::render
