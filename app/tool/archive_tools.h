// Inside the file library family: the family marker, the argument records
// shared by several tools and the makers of the tools that live in the
// family's other files. Not for use outside app/tool.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/tool/archive.h"
#include "app/tool/util.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

struct ArchiveFamily {
  static constexpr char kMissing[] = "archive service is not configured";
};

template <typename Def>
using ArchiveTool = FamilyTool<port::Archive, ArchiveFamily, Def>;

// The entry that an id (first) or a relative path names; "id or path is
// required" when both are blank.
kit::Result<store::ArchiveEntry> lookupEntry(port::Archive& api, const kit::Context& ctx, std::string_view id,
                                             std::string_view path);

// The content hits of SearchArchiveContent and SearchContent, answered
// under name.
kit::Result<harness::core::ToolResult> runContentSearch(port::Archive& api, const kit::Context& ctx, std::string_view name,
                                                        std::string_view raw);

std::shared_ptr<harness::core::Tool> newCreateArchiveEntry(std::shared_ptr<port::Archive> api);
std::shared_ptr<harness::core::Tool> newUpdateArchiveEntry(std::shared_ptr<port::Archive> api);
std::shared_ptr<harness::core::Tool> newDeleteArchiveEntry(std::shared_ptr<port::Archive> api);
std::shared_ptr<harness::core::Tool> newListArchiveTags(std::shared_ptr<port::Archive> api);
std::shared_ptr<harness::core::Tool> newCreateArchiveTag(std::shared_ptr<port::Archive> api);
std::shared_ptr<harness::core::Tool> newUpdateArchiveTag(std::shared_ptr<port::Archive> api);
std::shared_ptr<harness::core::Tool> newDeleteArchiveTag(std::shared_ptr<port::Archive> api);

}  // namespace app::tool
