// The agent's side of turning an icon file into a render job: reading the file without ever blocking on it,
// telling SVG from raster data, inflating compressed SVG with a cap, resolving "currentColor", and reading
// raster headers (PNG, JPEG, GIF) so that oversized images are refused before anything decodes them. The
// decoding and drawing themselves happen in the render helper (desktop/icon_renderer.h).
//
// All of this handles bytes from arbitrary files and is written for hostile input: every read is checked
// against the end of its data, and nothing allocates more than its cap. Pure functions apart from
// ReadRegularFile and ReadLimited; all are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvik::desktop {

// The largest icon file read (larger files are refused), and the most a compressed SVG inflates to (the
// rest is cut off).
inline constexpr size_t kMaxIconFileBytes = 4 << 20;
inline constexpr size_t kMaxSVGBytes = 4 << 20;
// "<svg" or "<?xml" must start within this many bytes for data to count as SVG.
inline constexpr size_t kSVGSniffBytes = 512;
// Rasters whose header declares a wider or taller image are refused before decoding: an icon is never that
// large, and a few hundred bytes of PNG can otherwise declare gigabytes of pixels.
inline constexpr int64_t kMaxRasterSide = 4096;
// The colour of "currentColor" when the icon's own style sheet names none.
inline constexpr std::string_view kDefaultCurrentColor = "#bebebe";

// Opens `path` without blocking (O_NONBLOCK, so a named pipe or a device among the candidates can never
// hold a request), checks on the open descriptor that it is a regular file, and reads at most `cap` bytes.
// Errors: the open and read errors of the system ("open <path>: …", kind kNotExist when absent), and
// "<path>: 不是普通文件" for anything but a regular file.
Result<std::string> ReadRegularFile(const std::string& path, size_t cap);

// An icon file: ReadRegularFile with a cap of kMaxIconFileBytes + 1, then "图标文件超过 4194304 字节上限" for a
// longer file and "图标文件为空" for an empty one.
Result<std::string> ReadLimited(const std::string& path);

// True for the gzip signature at the start, or "<svg" / "<?xml" within the first kSVGSniffBytes bytes.
bool LooksLikeSVG(std::string_view data);
bool IsGzip(std::string_view data);

// Inflates gzip data (members one after another), keeping at most `cap` bytes of the result and stopping
// there without an error. Errors: "gzip: " and zlib's reason for a bad header, corrupt data or a failed
// check, "gzip: unexpected EOF" for a cut stream.
Result<std::string> Gunzip(std::string_view data, size_t cap);

// Replaces every "currentColor" with the colour of the icon's ".ColorScheme-Text" style rule, or with
// kDefaultCurrentColor when there is none. The rule is found by a regular expression on the text with
// invalid UTF-8 replaced; the replacement is made in the original bytes. Data without "currentColor" comes
// back unchanged.
std::string ResolveCurrentColor(std::string_view svg);

enum class RasterFormat { kPNG, kJPEG, kGIF };

struct RasterInfo {
  RasterFormat format = RasterFormat::kPNG;
  int64_t width = 0;
  int64_t height = 0;
};

// The format and declared size of PNG, JPEG or GIF data, read from the header alone (the PNG IHDR chunk,
// the JPEG start-of-frame segment, the GIF logical screen). Errors: "image: unknown format" for anything
// else; "png: …", "jpeg: …", "gif: …" for a broken or cut header.
Result<RasterInfo> ParseRasterHeader(std::string_view data);

// Ok, or the refusal of an image wider or taller than kMaxRasterSide:
// "图标位图过大（<w>×<h>，上限 4096×4096）".
Result<void> CheckRasterSize(const RasterInfo& info);

}  // namespace tarvik::desktop
