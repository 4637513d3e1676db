// What the repository of a mirrored file tree (the file library, the
// knowledge base) offers beside its records: one flat list of named tags,
// linked to its files and folders, and trash records that keep what a
// deletion took until it is restored. The tag type and the ports that the
// store implements for each tree. Repositories may be called from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::filetree {

// A named tag of one tree.
struct Tag {
  std::string ID;
  std::string Name;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

class TagRepository {
 public:
  virtual ~TagRepository() = default;
  // Every tag of the tree, by name ignoring ASCII case.
  virtual kit::Result<std::vector<Tag>> ListTags(const kit::Context& ctx) = 0;
  // The tag of exactly this name, or the tree's tag-not-found error.
  virtual kit::Result<Tag> GetTagByName(const kit::Context& ctx, std::string_view name) = 0;
  virtual kit::Status CreateTag(const kit::Context& ctx, const Tag& tag) = 0;
};

// The trash records of a tree, Trash being its record type.
template <typename Trash>
class TrashRepository {
 public:
  virtual ~TrashRepository() = default;
  virtual kit::Status InsertTrash(const kit::Context& ctx, const Trash& trash) = 0;
  // The record, or the tree's trash-not-found error.
  virtual kit::Result<Trash> GetTrash(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status DeleteTrash(const kit::Context& ctx, std::string_view id) = 0;
};

}  // namespace app::filetree
