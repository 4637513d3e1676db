// The tags of a mirrored file tree (the file library, the knowledge base):
// one flat list of named tags per tree, linked to its files and folders.
// The value type both trees share, and the part of a tree's repository that
// the tree core resolves tag names through. Repositories may be called
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

struct FileTag {
  std::string ID;
  std::string Name;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

class TagRepository {
 public:
  virtual ~TagRepository() = default;
  // Every tag of the tree, by name ignoring ASCII case.
  virtual kit::Result<std::vector<FileTag>> ListTags(const kit::Context& ctx) = 0;
  // The tag of exactly this name, or the tree's tag-not-found error.
  virtual kit::Result<FileTag> GetTagByName(const kit::Context& ctx, std::string_view name) = 0;
  virtual kit::Status CreateTag(const kit::Context& ctx, const FileTag& tag) = 0;
};

}  // namespace app::store
