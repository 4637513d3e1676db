// The storage of the knowledge base in app.db: a tree of folders and files
// (the project_* tables), one flat list of tags with their links to nodes,
// and trash records. The store knows nothing of the files on disk and checks
// no tree rule; the knowledge base service does. Repositories hold only the
// shared connection and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/filetree/repository.h"
#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

using KnowledgeTag = filetree::Tag;

struct KnowledgeNode {
  std::string ID;
  std::string ParentID;  // "" at the top level
  std::string Kind;      // "folder" or "file"
  std::string Name;
  std::string MimeType;
  int64_t Size = 0;
  std::string RelPath;  // a file's "<id>/<name>" below the storage folder; "" for a folder
  std::string Color;
  std::string Summary;
  std::vector<KnowledgeTag> Tags;  // filled on every read, in tag-name order
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct KnowledgeTrash {
  std::string ID;
  std::string TrashDir;
  std::string RootID;
  std::string Payload;  // opaque JSON of the knowledge base service
  kit::Time DeletedAt;
};

struct KnowledgeSearch {
  std::string Query;
  std::string NamePattern;
  std::string TagID;
};

// The tree of folders and files, with the links of each node to its tags.
class KnowledgeRepository {
 public:
  virtual ~KnowledgeRepository() = default;

  virtual kit::Result<std::vector<KnowledgeNode>> ListChildren(const kit::Context& ctx, std::string_view parent_id) = 0;
  virtual kit::Result<std::vector<KnowledgeNode>> Search(const kit::Context& ctx, const KnowledgeSearch& search) = 0;
  virtual kit::Result<std::vector<KnowledgeNode>> ListFolders(const kit::Context& ctx) = 0;
  virtual kit::Result<int64_t> CountFiles(const kit::Context& ctx) = 0;
  virtual kit::Result<KnowledgeNode> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status Create(const kit::Context& ctx, const KnowledgeNode& node) = 0;
  // Stores the nodes, and the links of each to the tags of its Tags (by
  // id), in one transaction: all of them or none.
  virtual kit::Status CreateAll(const kit::Context& ctx, const std::vector<KnowledgeNode>& nodes) = 0;
  virtual kit::Status Rename(const kit::Context& ctx, std::string_view id, std::string_view name,
                             std::string_view rel_path, const kit::Time& at) = 0;
  virtual kit::Status SetParent(const kit::Context& ctx, std::string_view id, std::string_view parent_id,
                                const kit::Time& at) = 0;
  virtual kit::Status SetColor(const kit::Context& ctx, std::string_view id, std::string_view color,
                               const kit::Time& at) = 0;
  virtual kit::Status UpdateMeta(const kit::Context& ctx, std::string_view id, std::string_view summary,
                                 const kit::Time& at) = 0;
  // The node and everything below it, in no promised order; ends on a cycle
  // of parent links.
  virtual kit::Result<std::vector<KnowledgeNode>> ListSubtree(const kit::Context& ctx, std::string_view id) = 0;
  // Removes exactly the given nodes and their tag links, in one transaction.
  virtual kit::Status DeleteIDs(const kit::Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual kit::Result<bool> NameExists(const kit::Context& ctx, std::string_view parent_id, std::string_view name) = 0;

  virtual kit::Status ReplaceNodeTags(const kit::Context& ctx, std::string_view node_id,
                                      const std::vector<std::string>& tag_ids) = 0;
  // Nodes without tags have no key.
  virtual kit::Result<std::map<std::string, std::vector<KnowledgeTag>>> TagsByNodeIDs(
      const kit::Context& ctx, const std::vector<std::string>& node_ids) = 0;
};

// The trash records, which the start-up repair can list.
class KnowledgeTrashRepository : public filetree::TrashRepository<KnowledgeTrash> {
 public:
  // Every record without its payload, oldest first.
  virtual kit::Result<std::vector<KnowledgeTrash>> ListTrash(const kit::Context& ctx) = 0;
};

// The knowledge base's three repositories: the tree, the tags and the trash
// records.
struct KnowledgeRepositories {
  std::shared_ptr<KnowledgeRepository> Nodes;
  std::shared_ptr<filetree::TagRepository> Tags;
  std::shared_ptr<KnowledgeTrashRepository> Trash;
};

KnowledgeRepositories NewSQLiteKnowledge(std::shared_ptr<internal::sqlite::Conn> db);

}  // namespace app::store
