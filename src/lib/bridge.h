// The message format of the page bridge and the commands that need no
// window: the application's identity, events (the shell emits none) and
// path text helpers. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/error.h"

namespace src::lib {

struct BridgeRequest {
  std::string command;  // "window.minimize"
  nlohmann::json args;  // an object
};

// {"command": "...", "args": {...}, "nonce": "..."}; args may be absent.
// A message without the bridge script's nonce did not come from it.
kit::Result<BridgeRequest> DecodeBridgeMessage(std::string_view text, std::string_view nonce);

// The answer of a command that needs no window, or nothing when the
// command belongs to the window layer. Commands the shell knows but cannot
// carry out on this platform fail with "command X is not supported on this
// platform".
std::optional<kit::Result<nlohmann::json>> RunPlainCommand(const BridgeRequest& request,
                                                            std::string_view framework_version);

}  // namespace src::lib
