#include "src/lib/context.h"

#include "src/lib/scripts.h"

namespace src::lib {

AppContext build_app_context(AssetTable assets) {
  return AppContext{
      .identity = &AppIdentity(),
      .windows = WindowSpecs(),
      .assets = assets,
      .window_icon = DefaultWindowIcon(),
      .authority = CommandAuthority::Build(),
      .global_scripts = {BridgeScript()},
  };
}

}  // namespace src::lib
