// Picture sizes from image headers alone, for deciding whether a cover is worth replacing, and the
// signature check that tells picture files from anything else before one is sent to a phone. Only the
// bytes up to the size field are read: the PNG IHDR chunk (and PLTE for paletted images), the GIF logical
// screen with its colour table, the JPEG segments up to the first frame header (baseline, extended
// sequential or progressive). Nothing is decoded. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::music {

struct ImageDims {
  int64_t width = 0;
  int64_t height = 0;
};

// The size in the header of a PNG, JPEG or GIF image held in `bytes`; nullopt for other formats and for
// headers that are cut short or malformed.
std::optional<ImageDims> ImageSize(std::string_view bytes);

// The shorter of width and height of the picture at `path`, from its header alone; 0 when the file cannot
// be opened, is not a regular file (it is opened without blocking, so a named pipe answers 0 at once), or
// is not a readable PNG, JPEG or GIF. The file is closed on every path.
int64_t ImageShortSide(const std::string& path);

// The number of leading bytes HasImageSignature looks at.
inline constexpr size_t kSignatureBytes = 18;
// Whether `head` (the first bytes of a file) begins with the signature of a PNG, JPEG, GIF, WebP or BMP
// picture (for BMP: "BM" and one of the known DIB header sizes).
bool HasImageSignature(std::string_view head);

}  // namespace tarvik::music
