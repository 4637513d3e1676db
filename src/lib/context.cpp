/*
 * Gathers the compiled-in configuration and a fresh nonce into one AppContext.
 */
#include "src/lib/context.h"

#include "kit/id.h"
#include "src/lib/scripts.h"

namespace src::lib {

AppContext BuildAppContext(AssetTable assets) {
  // The script and the context must get this same value, or DecodeBridgeMessage would refuse the
  // script's messages.
  std::string nonce = kit::NewID();
  return AppContext{
      .identity = &AppIdentity(),
      .windows = WindowSpecs(),
      .assets = assets,
      .window_icon = DefaultWindowIcon(),
      .authority = CommandAuthority::Build(),
      .global_scripts = {BridgeScript(nonce)},
      .bridge_nonce = nonce,
  };
}

}  // namespace src::lib
