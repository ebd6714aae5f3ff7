#include "desktop/render/render.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace tarvik::desktop::render {
namespace {

// Rasters and render targets beyond this on a side are refused before pixels are allocated; the agent
// checks the same bound on the header it reads.
constexpr int kMaxSide = 4096;

// GLib and libxml2 messages end with a line feed.
std::string gerrorText(GError* err) {
  std::string s = err && err->message ? err->message : "unknown error";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (err) g_error_free(err);
  return s;
}

struct HandleUnref {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct StbiFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

bool isSupportedRaster(std::string_view d) {
  return d.starts_with("\x89PNG\r\n\x1a\n") || d.starts_with("GIF87a") || d.starts_with("GIF89a") ||
         d.starts_with("\xff\xd8");
}

}  // namespace

namespace {

struct PNGWriteState {
  std::string out;
  char message[256] = "";
};

void pngWrite(png_structp p, png_bytep data, size_t n) {
  static_cast<PNGWriteState*>(png_get_io_ptr(p))->out.append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}
void pngError(png_structp p, png_const_charp msg) {
  auto* st = static_cast<PNGWriteState*>(png_get_error_ptr(p));
  std::snprintf(st->message, sizeof st->message, "%s", msg);
  png_longjmp(p, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// libpng's own calls with no C++ object created between setjmp and a longjmp out of it.
bool writePNG(PNGWriteState& st, const unsigned char* rgba, int w, int h) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!p) return false;
  png_infop info = png_create_info_struct(p);
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(p, &st, pngWrite, pngFlush);
  png_set_IHDR(p, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // zlib's default level, rows unfiltered. Icons are flat colour on transparency: trying every filter per
  // row (libpng's default) made the encoder most of a render's time and the files no smaller.
  png_set_compression_level(p, Z_DEFAULT_COMPRESSION);
  png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(p, info);
  for (int y = 0; y < h; y++) png_write_row(p, rgba + static_cast<size_t>(y) * w * 4);
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return true;
}

}  // namespace

Result<std::string> EncodePNG(const unsigned char* rgba, int w, int h) {
  PNGWriteState st;
  if (!writePNG(st, rgba, w, h)) return Error(std::string("png: ") + (st.message[0] ? st.message : "write failed"));
  return std::move(st.out);
}

Result<std::string> RasterizeSVG(std::string_view svg, int size) {
  if (size < 1 || size > static_cast<int>(renderproto::kMaxSize)) return Error("图标尺寸不合法");
  GError* err = nullptr;
  std::unique_ptr<RsvgHandle, HandleUnref> h(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err));
  if (!h) return Error("SVG 解析失败: " + gerrorText(err));

  gboolean hasW = FALSE, hasH = FALSE, hasVB = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(h.get(), &hasW, &lw, &hasH, &lh, &hasVB, &vb);
  // The view box fitted into the square, centred, not rounded. Without a usable view box the viewport is the
  // whole canvas: librsvg then fits a document's width and height into it, and draws one without them at one
  // pixel per user unit (a zero view box included), which is what a view box of size × size would give.
  double x = 0, y = 0, tw = size, th = size;
  if (hasVB && std::isfinite(vb.width) && std::isfinite(vb.height) && vb.width > 0 && vb.height > 0) {
    double scale = std::min(size / vb.width, size / vb.height);
    tw = vb.width * scale;
    th = vb.height * scale;
    x = (size - tw) / 2;
    y = (size - th) / 2;
  }
  if (!(tw <= kMaxSide && th <= kMaxSide)) return Error("SVG 渲染目标过大");

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return Error(std::string("cairo: ") + cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    RsvgRectangle viewport{x, y, tw, th};
    if (!rsvg_handle_render_document(h.get(), cr.get(), &viewport, &err)) {
      return Error("SVG 渲染失败: " + gerrorText(err));
    }
  }
  cairo_surface_flush(surface.get());

  // cairo's ARGB32 is premultiplied, in native byte order (B, G, R, A on little-endian); PNG wants straight
  // RGBA. A fully transparent result usually means features the renderer skipped, and is an error.
  const unsigned char* px = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  std::vector<unsigned char> rgba(static_cast<size_t>(size) * size * 4);
  bool drawn = false;
  for (int row = 0; row < size; row++) {
    const auto* src = reinterpret_cast<const uint32_t*>(px + static_cast<ptrdiff_t>(row) * stride);
    unsigned char* dst = rgba.data() + static_cast<size_t>(row) * size * 4;
    for (int col = 0; col < size; col++) {
      uint32_t p = src[col];
      unsigned a = p >> 24;
      if (a == 0) continue;  // the vector starts zeroed
      drawn = true;
      unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      dst[col * 4 + 0] = static_cast<unsigned char>(std::min(255u, (r * 255 + a / 2) / a));
      dst[col * 4 + 1] = static_cast<unsigned char>(std::min(255u, (g * 255 + a / 2) / a));
      dst[col * 4 + 2] = static_cast<unsigned char>(std::min(255u, (b * 255 + a / 2) / a));
      dst[col * 4 + 3] = static_cast<unsigned char>(a);
    }
  }
  if (!drawn) return Error("SVG 渲染结果完全透明，解析器可能不支持其中的某些特性");
  return EncodePNG(rgba.data(), size, size);
}

Result<std::string> RescaleRaster(std::string_view data, int size) {
  if (size < 1 || size > static_cast<int>(renderproto::kMaxSize)) return Error("图标尺寸不合法");
  if (!isSupportedRaster(data)) return Error("image: unknown format");
  if (data.size() > static_cast<size_t>(INT32_MAX)) return Error("image: too large");
  auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
  int len = static_cast<int>(data.size());
  int w = 0, h = 0, comp = 0;
  // The header again, as stb reads it, before stb allocates anything for pixels.
  if (!stbi_info_from_memory(bytes, len, &w, &h, &comp)) return Error(std::string("image: ") + stbi_failure_reason());
  if (w <= 0 || h <= 0) return Error("图标位图尺寸非法");
  if (w > kMaxSide || h > kMaxSide) {
    return Error(fmt::format("图标位图过大（{}×{}，上限 {}×{}）", w, h, kMaxSide, kMaxSide));
  }
  std::unique_ptr<unsigned char, StbiFree> src(stbi_load_from_memory(bytes, len, &w, &h, &comp, 4));
  if (!src) return Error(std::string("image: ") + stbi_failure_reason());
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return Error("图标位图尺寸非法");

  double scale = std::min(static_cast<double>(size) / w, static_cast<double>(size) / h);
  int dw = std::max(1, static_cast<int>(std::lround(w * scale)));
  int dh = std::max(1, static_cast<int>(std::lround(h * scale)));
  int x0 = (size - dw) / 2, y0 = (size - dh) / 2;
  std::vector<unsigned char> canvas(static_cast<size_t>(size) * size * 4);
  unsigned char* dst = canvas.data() + (static_cast<size_t>(y0) * size + x0) * 4;
  // Straight alpha in, straight alpha out: stb weights the colours by alpha while filtering, so transparent
  // pixels lend no colour to their neighbours. Values are filtered as stored (no sRGB conversion).
  if (!stbir_resize_uint8_generic(src.get(), w, h, w * 4, dst, dw, dh, size * 4, 4, 3, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
    return Error("image: resampling failed");
  }
  return EncodePNG(canvas.data(), size, size);
}

Result<std::string> RunJob(renderproto::JobKind kind, std::string_view payload, int size) {
  switch (kind) {
    case renderproto::JobKind::kSVG:
      return RasterizeSVG(payload, size);
    case renderproto::JobKind::kRaster:
      return RescaleRaster(payload, size);
  }
  return Error("unknown job kind");
}

}  // namespace tarvik::desktop::render
