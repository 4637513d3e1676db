// The shell tool's last resort for console output that neither is UTF-8
// nor decodes through character-set detection (internal/doctext Bytes):
// the bytes read as GB18030. A pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace harness::tool::builtin {

// The bytes decoded as GB18030; invalid sequences become U+FFFD.
kit::Result<std::string> DecodeGB18030(std::string_view bytes);

}  // namespace harness::tool::builtin
