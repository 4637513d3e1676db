// The shell's application context, built once at start from compiled-in
// data: identity, windows, embedded pages, window icon, the command
// authority and the scripts every page gets. Immutable once built.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/acl.h"
#include "src/lib/assets.h"
#include "src/lib/config.h"

namespace src::lib {

struct AppContext {
  const Identity* identity = nullptr;
  std::span<const WindowSpec> windows;
  AssetTable assets;
  std::string_view window_icon;  // PNG
  CommandAuthority authority;
  // Injected into every top-level page, before its own scripts.
  std::vector<std::string> global_scripts;
  // Signs the bridge script's messages; new at every start.
  std::string bridge_nonce;
};

AppContext BuildAppContext(AssetTable assets);

}  // namespace src::lib
