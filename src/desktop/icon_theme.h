// Icon theme lookup after the freedesktop icon-theme layout: where icon themes live (XDG data directories,
// the user's own folders, Flatpak exports, pixmaps), which theme the user has chosen ("TARVIK_ICON_THEME",
// else GNOME's setting read through "gsettings"), the chain of themes it inherits from, what each theme's
// "index.theme" declares, and the resulting list of directories that may hold an icon.
//
// Our lookup differs from the freedesktop algorithm on purpose: only ".png" and ".svg" files count,
// application directories come before all others, directories are ranked by their distance from the
// requested size with larger ones preferred, and the list is built once per process (see IconCache).
//
// Everything here reads the environment and the file system on each call and keeps no state; the functions
// are thread-safe as long as nothing changes the environment meanwhile. Nothing reports an error: unreadable
// roots, broken index files and a missing or slow "gsettings" give fewer directories or defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tarvik::desktop {

// themeIdx of the pixmap directories: after every theme.
inline constexpr int64_t kPixmapThemeIdx = 16777216;
// At most this many themes in a chain.
inline constexpr size_t kMaxThemeChain = 24;
// An "index.theme" longer than this is read only this far.
inline constexpr size_t kMaxThemeIndexBytes = 4 << 20;
// How long "gsettings" may take to name the icon theme.
inline constexpr Duration kGsettingsLimit = std::chrono::seconds(2);

// One directory that may hold icons.
struct IconDir {
  std::string path;
  int64_t size = 0;     // nominal size in pixels; 0 for pixmap directories
  int64_t minSize = 0;  // smallest size a scalable directory serves
  int64_t maxSize = 0;  // largest size a scalable directory serves
  bool scalable = false;
  int64_t themeIdx = 0;  // position of the theme in the chain; kPixmapThemeIdx for pixmaps
  bool svgFirst = false;  // try ".svg" before ".png" (set for scalable directories)
  bool appCtx = false;    // holds application icons
};

// One used directory of an "index.theme".
struct ThemeSubdir {
  std::string name;  // relative to the theme's directory
  int64_t size = 0;
  int64_t minSize = 0;
  int64_t maxSize = 0;
  bool scalable = false;
  bool appCtx = false;
};

// What one "index.theme" yields.
struct ThemeIndex {
  std::vector<std::string> inherits;  // in file order
  std::vector<ThemeSubdir> subdirs;   // "Directories", then "ScaledDirectories"
};

// Theme name → its index, or nullopt remembered for a theme without one. One per directory build, so each
// theme's index is read at most once.
using ThemeIndexCache = std::map<std::string, std::optional<ThemeIndex>, std::less<>>;

// The existing icon base directories, in search order: $XDG_DATA_HOME/icons (else ~/.local/share/icons),
// ~/.icons, ~/.local/share/flatpak/exports/share/icons, /var/lib/flatpak/exports/share/icons, each
// XDG_DATA_DIRS entry + "/icons" (default "/usr/local/share:/usr/share"), /usr/share/icons; duplicates
// dropped (the first stays).
std::vector<std::string> IconRoots();
// The existing pixmap directories: each XDG_DATA_DIRS entry + "/pixmaps", then /usr/share/pixmaps.
std::vector<std::string> PixmapRoots();

// The user's icon theme: "TARVIK_ICON_THEME" when it is not blank (trimmed), else what
// "gsettings get org.gnome.desktop.interface icon-theme" prints, trimmed and stripped of quotes. Empty when
// gsettings is not found on the absolute entries of PATH, fails, or takes longer than kGsettingsLimit (it is
// killed then).
std::string CurrentIconTheme();

// The theme chain: the current theme (CurrentIconTheme, when not empty), "Adwaita" and "hicolor", each
// followed depth-first by the themes it inherits; each theme once, themes without an index dropped together
// with the parents reached only through them, at most kMaxThemeChain themes.
std::vector<std::string> ThemeChain(const std::vector<std::string>& roots, ThemeIndexCache& cache);

// The index of `theme`: the first base directory whose <base>/<theme>/index.theme parses. nullopt for an
// empty name, a name with "/", or no parsable index. Results (absent ones too) are kept in `cache`.
std::optional<ThemeIndex> LookupThemeIndex(const std::vector<std::string>& roots, const std::string& theme,
                                           ThemeIndexCache& cache);

// Parses the "index.theme" at `path` (a regular file, opened without blocking, at most kMaxThemeIndexBytes);
// nullopt when it cannot be read or has no "Icon Theme" section.
std::optional<ThemeIndex> ParseThemeIndex(const std::string& path);
// The same on the file's text.
std::optional<ThemeIndex> ParseThemeIndexText(std::string_view text);

// Every candidate directory in build order: the subdirectories of each theme of the chain under every base
// directory that has the theme, then the pixmap directories.
std::vector<IconDir> BuildIconDirs();

// The directories of `all` ordered for requested size `size`: application directories first, then by theme
// position, then by effective size (a scalable directory's is `size` clamped into its range): at least
// `size` before below it, nearer first on the same side. Stable, so ties keep the build order. The pointers
// point into `all`.
std::vector<const IconDir*> OrderIconDirs(const std::vector<IconDir>& all, int64_t size);

// The decimal integer in `s` (optional sign, 64-bit range), or `def` when `s` is empty or not one.
int64_t AtoiDefault(std::string_view s, int64_t def);
// True when `path` exists (links followed) and is a regular file / a directory.
bool IsFile(const std::string& path);
bool IsDir(const std::string& path);

// The first absolute entry of PATH holding an executable regular file `name`; empty when none does.
// Relative entries (".", "bin", an empty entry) are skipped, so a working directory never supplies it.
std::string FindInAbsolutePath(std::string_view name);

}  // namespace tarvik::desktop
