// Private to app/douyin: helpers shared by the service's files.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace app::douyin {

// The path made absolute against the working directory, cleaned.
kit::Result<std::string> absPath(std::string_view path);

}  // namespace app::douyin
