// The file library tools: ListArchive, SearchArchive, SearchArchiveContent,
// CreateArchiveEntry, UpdateArchiveEntry, DeleteArchiveEntry,
// ListArchiveTags, CreateArchiveTag, UpdateArchiveTag, DeleteArchiveTag and
// ScanArchive, and the builtin SearchContent. Each calls the file library
// through port::Archive; the library holds every rule about paths, names,
// tags and the disk and publishes the changes on its live hub. Safe from
// any thread as far as the Archive behind them is.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "app/port/archive.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"

namespace app::tool {

// The eleven tools in the order above, each over api (which may be null:
// the calls then fail with "archive service is not configured"). The
// server registers them as app tools of kArchiveGroup.
std::vector<std::shared_ptr<harness::core::Tool>> ArchiveTools(std::shared_ptr<port::Archive> api);
inline constexpr char kArchiveGroup[] = "archive";

// SearchContent over api, registered with the source "builtin".
std::shared_ptr<harness::core::Tool> NewSearchContent(std::shared_ptr<port::Archive> api);

}  // namespace app::tool
