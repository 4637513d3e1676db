// The name under which one running shell owns a data folder: the
// application's identifier with a fixed-length digest of the folder's one
// name, valid as a GApplication id. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace src::lib {

// "<identifier>.d<16 hex digits>"; the same folder always gives the same id,
// in every build.
std::string InstanceAppId(std::string_view identifier, std::string_view folder);

}  // namespace src::lib
