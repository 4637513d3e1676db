// Which files of a mirrored file tree (the file library, the knowledge
// base) are worth handing to a content index (app/port/content_index.h):
// the rule of sizes and extensions. Plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace app::filetree {

// Files above this size are never read.
inline constexpr int64_t kPreReadMax = 419430400;

// The extension of a name from its last "." after the last separator
// ("/" or "\"), the dot included; "" when it has none.
std::string_view ExtOf(std::string_view name);
// Text, document and workbook extensions, in any letter case.
bool IsPreReadExt(std::string_view ext);
// True when a content index should read the file: 1 byte to kPreReadMax,
// with a pre-read extension.
bool ShouldPreRead(std::string_view name, int64_t size);

}  // namespace app::filetree
