/*
 * Finds embedded files by absolute path and pairs their bytes with a content type chosen by file
 * suffix.
 */
#include "src/lib/assets.h"

#include "kit/text.h"

namespace src::lib {
namespace embedded_splash {
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}
namespace embedded_icons {
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}

namespace {

// A suffix not listed here yields the generic byte stream type, so a new kind of asset needs its
// own line.
std::string_view MimeOf(std::string_view path) {
  if (kit::HasSuffix(path, ".html")) return "text/html; charset=utf-8";
  if (kit::HasSuffix(path, ".png")) return "image/png";
  if (kit::HasSuffix(path, ".svg")) return "image/svg+xml";
  if (kit::HasSuffix(path, ".css")) return "text/css; charset=utf-8";
  if (kit::HasSuffix(path, ".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<Asset> AssetTable::Get(std::string_view path) const {
  // Names are compared without the leading slash: "/logo.png" looks for "logo.png", while
  // "logo.png" itself finds nothing.
  if (!kit::HasPrefix(path, "/")) return std::nullopt;
  path.remove_prefix(1);
  for (const kit::EmbeddedFile& f : *files_) {
    if (f.path == path) return Asset{f.data, MimeOf(path)};
  }
  return std::nullopt;
}

// The table keeps a pointer to this list, so the list must outlive every copy of the table.
AssetTable SplashAssets() { return AssetTable(embedded_splash::EmbeddedFiles()); }

std::string_view DefaultWindowIcon() { return kit::FindEmbedded(embedded_icons::EmbeddedFiles(), "32x32.png"); }

}  // namespace src::lib
