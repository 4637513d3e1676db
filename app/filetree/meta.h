// What the two mirrored file trees (the file library, the knowledge base)
// keep beside their files, by the same rules: colours, tags resolved by
// name, the tags of trash payloads, the system's MIME types, and uploads.
// Functions over the repository a tree passes in; safe from any thread
// the repository is.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/filetree/repository.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"

namespace app::filetree {

// One uploaded file; Body may be absent. The caller owns the stream.
struct Upload {
  std::string Name;
  std::istream* Body = nullptr;
};

// Every colour a file or folder may carry; "" is none.
bool IsColor(std::string_view color);

// The ids of the named tags, in the order named; a name the tree has no tag
// of gets a new tag (created at now). Names are trimmed, and blank or repeated
// ones passed over. not_found is the tree's tag-not-found error.
kit::Result<std::vector<std::string>> ResolveTagNames(const kit::Context& ctx, TagRepository& repo,
                                                      const kit::Error& not_found,
                                                      const std::vector<std::string>& names, const kit::Time& now);

// Leaves in tags only those whose id is among live: a restore brings back
// no tag that was deleted meanwhile.
void KeepLiveTags(const std::vector<Tag>& live, std::vector<Tag>& tags);

// The tags as a trash payload stores them: [{"ID", "Name", "CreatedAt",
// "UpdatedAt"}], times in UTC with nanoseconds.
kit::OrderedJSON TrashTagsJSON(const std::vector<Tag>& tags);
// The trash payload's text of a time.
std::string TrashTime(const kit::Time& t);

// Adds the types of /etc/mime.types, by lower-case extension with its dot,
// to table; an extension already in it keeps its type.
void AddSystemMimeTypes(std::unordered_map<std::string, std::string>& table);

}  // namespace app::filetree
