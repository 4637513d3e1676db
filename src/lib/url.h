// The parts of an absolute URL that the shell compares: scheme, host, port,
// path, query and fragment. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace src::lib {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, without user information or brackets
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses "scheme://[user@]host[:port][/path][?query][#fragment]". Errors
// name what is wrong ("relative URL without a base", "invalid port number").
kit::Result<Url> ParseUrl(std::string_view text);

}  // namespace src::lib
