// The pages the shell serves from its own image: the start page shown in
// both windows and its logo, and the default window icon. Immutable; safe
// to read from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kit/embed.h"

namespace src::lib {

struct Asset {
  std::string_view data;
  std::string_view mime;
};

class AssetTable {
 public:
  explicit AssetTable(const std::vector<kit::EmbeddedFile>& files) : files_(&files) {}
  // The asset at an absolute path ("/index.html"), or nothing.
  std::optional<Asset> Get(std::string_view path) const;
  const std::vector<kit::EmbeddedFile>& files() const { return *files_; }

 private:
  const std::vector<kit::EmbeddedFile>* files_;
};

// "/index.html" and "/logo.png".
AssetTable SplashAssets();
// A 32 x 32 RGBA PNG.
std::string_view DefaultWindowIcon();

}  // namespace src::lib
