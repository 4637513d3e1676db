// The knowledge base: a tree of the user's files kept under the data
// directory. Folders exist only as records; each file is stored once, in a
// storage folder named by its node id. Deleting moves the stored files into
// a trash folder and keeps the records as a trash payload, so that a
// restore brings everything back under the same ids. The service holds no
// lock; its operations may run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/port/content_index.h"
#include "app/filetree/meta.h"
#include "app/store/knowledge.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::knowledge {

using store::KnowledgeNode;
using store::KnowledgeTag;

// The content feed and uploads, as every file tree has them.
using port::ContentFile;
using port::ContentHit;
using port::ContentIndex;
using filetree::Upload;

// The 15 document extensions followed by the 24 media extensions.
std::vector<std::string> AllowedExtensions();

// The cleaned last element of a raw name, or "invalid knowledge name".
kit::Result<std::string> sanitizeNodeName(std::string_view raw);

// A folder to add whole: its sub-folders, then its files, each file's body
// opened only when its turn comes.
struct FolderUpload {
  struct File {
    std::string Name;
    std::function<kit::Result<std::unique_ptr<std::istream>>()> Open;
  };
  std::string Name;
  std::vector<FolderUpload> Folders;
  std::vector<File> Files;
};

class Service {
 public:
  // "knowledge repository is required" without all three repositories.
  static kit::Result<std::shared_ptr<Service>> New(store::KnowledgeRepositories repo, std::string_view root_dir,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());
  // Set once, before any request reaches the service.
  void SetContentIndex(std::shared_ptr<ContentIndex> index) { index_ = std::move(index); }

  const std::string& RootDir() const { return rootDir_; }
  kit::Result<int64_t> Count(const kit::Context& ctx);
  kit::Result<std::vector<KnowledgeNode>> Tree(const kit::Context& ctx);
  kit::Result<std::vector<KnowledgeTag>> ListTags(const kit::Context& ctx);
  kit::Result<std::vector<KnowledgeNode>> List(const kit::Context& ctx, std::string_view parent, std::string_view query,
                                               std::string_view pattern, std::string_view tag_id);
  kit::Result<KnowledgeNode> Get(const kit::Context& ctx, std::string_view id);
  // The stored file's absolute path, its MIME type and its name.
  kit::Result<std::tuple<std::string, std::string, std::string>> FilePath(const kit::Context& ctx, std::string_view id);
  kit::Result<KnowledgeNode> CreateFolder(const kit::Context& ctx, std::string_view parent, std::string_view name);
  kit::Result<std::vector<KnowledgeNode>> AddFiles(const kit::Context& ctx, std::string_view parent,
                                                   const std::vector<Upload>& uploads);
  kit::Result<KnowledgeNode> AddAnyFile(const kit::Context& ctx, std::string_view parent, std::string_view name,
                                        std::istream* body);
  // Adds the folder with all it holds, files of any type, all or nothing:
  // a failure, or a kill, leaves none of it listed. The nodes, each folder
  // followed by what it holds.
  kit::Result<std::vector<KnowledgeNode>> AddFolder(const kit::Context& ctx, std::string_view parent,
                                                    const FolderUpload& folder);
  kit::Result<KnowledgeNode> Rename(const kit::Context& ctx, std::string_view id, std::string_view name);
  kit::Result<KnowledgeNode> SetColor(const kit::Context& ctx, std::string_view id, std::string_view color);
  kit::Result<KnowledgeNode> UpdateMeta(const kit::Context& ctx, std::string_view id, std::string_view summary,
                                        const std::vector<std::string>& tag_names);
  kit::Result<KnowledgeNode> Move(const kit::Context& ctx, std::string_view id, std::string_view parent);
  kit::Result<KnowledgeNode> Copy(const kit::Context& ctx, std::string_view id, std::string_view target);

  // Trash.
  kit::Result<std::string> Delete(const kit::Context& ctx, std::string_view id);
  kit::Result<KnowledgeNode> Restore(const kit::Context& ctx, std::string_view trash_id);
  // Called at start, before any request. A delete cut short by a kill has
  // moved some stored files into its trash folder while their records
  // stayed: each goes back, so that every listed file can be read. A
  // restore cut short has stored the nodes and put back some files: it is
  // finished, as is a trash record whose nodes are listed again. Trash
  // folders left empty go. How many files went back.
  kit::Result<int> RepairTrash(const kit::Context& ctx);
  // Called at start, before any request. An addition of many files (a
  // copy, a folder taken over) cut short by a kill has left its stage: the
  // stored folders of the nodes it stored go to their places, the rest goes
  // with the stage. How many were placed.
  kit::Result<int> RepairCopies(const kit::Context& ctx);

 private:
  // A stored file moved to or from the trash: its paths on disk and below
  // the knowledge folder.
  struct movedPath {
    std::string src;
    std::string dest;
    std::string src_rel;
    std::string dest_rel;
  };

  Service() = default;
  kit::Status requireFolder(const kit::Context& ctx, const std::string& id);
  kit::Status ensureNameFree(const kit::Context& ctx, const std::string& parent, const std::string& name);
  kit::Result<std::string> uniqueName(const kit::Context& ctx, const std::string& parent, const std::string& wanted);
  kit::Result<std::string> absPath(std::string_view rel) const;
  // The path below the knowledge folder of a path inside it.
  kit::Result<std::string> relPath(std::string_view abs) const;
  // Renames src_rel to dest_rel beneath the knowledge folder, never
  // replacing anything: 0 or the errno, EXDEV with escaped set when a link
  // leads out of it.
  int renameStored(const std::string& src_rel, const std::string& dest_rel, bool* escaped = nullptr) const;
  kit::Result<KnowledgeNode> addOne(const kit::Context& ctx, const std::string& parent, std::string_view raw,
                                    std::istream* body, bool check);
  // The new nodes of a copy of src named name below parent, src's own
  // first, each file's stored file appended to sources.
  kit::Status planCopy(const kit::Context& ctx, const std::string& parent, const std::string& name,
                       const KnowledgeNode& src, std::vector<KnowledgeNode>& made, std::vector<std::string>& sources);
  // Copies the stored file src_rel into a new folder dir_rel as name.
  kit::Status copyStored(const std::string& src_rel, const std::string& dir_rel, const std::string& name);
  // The new nodes of an added folder, its own first, each file's upload
  // appended to bodies.
  kit::Status planFolder(const std::string& parent, const FolderUpload& folder, std::vector<KnowledgeNode>& made,
                         std::vector<const FolderUpload::File*>& bodies);
  // All or nothing for many new nodes whose stored folders, one per file
  // node, were made in the stage stage_rel: one transaction stores every
  // node, then each stored folder leaves the stage for its place. A kill
  // before the transaction leaves only the stage, which the start removes;
  // a kill after it leaves nodes whose folders the start takes out of it.
  kit::Status storeStaged(const kit::Context& ctx, const std::string& stage_rel, const std::vector<KnowledgeNode>& made);
  // Removes the stored nodes of an addition that failed after they were
  // stored, and the folders placed; cause, with what could not be undone.
  kit::Error undoStaged(const kit::Context& ctx, const std::vector<KnowledgeNode>& made,
                        const std::vector<std::string>& placed, const kit::Error& cause);
  kit::Status replaceNodeTagIDs(const kit::Context& ctx, const std::string& id, const std::vector<KnowledgeTag>& tags);
  void enqueueUpsert(const std::vector<KnowledgeNode>& nodes);
  kit::Status rollbackMoved(const std::vector<movedPath>& moves);
  // Stores the nodes of a trash payload not stored yet, all in one
  // transaction; the ids it stored.
  kit::Result<std::vector<std::string>> restoreNodes(const kit::Context& ctx, const KnowledgeNode& top,
                                                     const std::vector<KnowledgeNode>& nodes);

  std::shared_ptr<store::KnowledgeRepository> repo_;
  std::shared_ptr<filetree::TagRepository> tags_;
  std::shared_ptr<store::KnowledgeTrashRepository> trash_;
  std::string rootDir_;
  std::shared_ptr<ContentIndex> index_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the nodes, tags and trash
};

}  // namespace app::knowledge
