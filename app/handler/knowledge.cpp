// The knowledge base: a tree of folders and files kept in the data
// directory, listed, searched, filled from uploads and from the file
// library, renamed, moved, copied, described, recoloured, trashed and
// restored, and its files served.
#include <fcntl.h>
#include <sys/stat.h>

#include <ext/stdio_filebuf.h>
#include <memory>
#include <vector>

#include "app/archive/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/knowledge/service.h"
#include "app/view/view.h"
#include "internal/httpapi/files.h"
#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/path.h"

namespace app::handler {

using internal::httpx::Exchange;
namespace httpapi = internal::httpapi;
namespace httpx = internal::httpx;

namespace {

// 64 << 20 is 67,108,864 bytes, or 64 MiB, handed to the form reader in AddKnowledgeFiles.
constexpr size_t kKnowledgeFormMemory = 64u << 20;

// Wraps nodes as {"items": [...]} in the order given. Starting from an explicit array makes an
// empty list come out as [] and not as null.
kit::OrderedJSON knowledgeItemsJSON(const std::vector<store::KnowledgeNode>& nodes) {
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& n : nodes) items.push_back(view::KnowledgeNode(n));
  kit::OrderedJSON j;
  j["items"] = std::move(items);
  return j;
}

// A stream over an open descriptor, which it closes.
class DescriptorStream : public std::istream {
 public:
  // The base class is built before buf_ exists, so it starts with a null buffer, which sets
  // badbit. The rdbuf call in the body attaches the real buffer and clears that state; without it
  // every read would fail. The buffer holds 128 * 1024 = 131,072 bytes.
  explicit DescriptorStream(int fd) : std::istream(nullptr), buf_(fd, std::ios::in, 128 * 1024) { rdbuf(&buf_); }

 private:
  // Owns the descriptor and closes it when destroyed. It goes before the istream base does, which
  // is fine because the istream destructor does not touch its buffer.
  __gnu_cxx::stdio_filebuf<char> buf_;
};

// A file of the file library opened for the take-over beneath the library
// folder, so that a link leading out of it, or a name swapped for one since
// the library checked it, is refused; the bytes come from that opening.
kit::Result<std::unique_ptr<std::istream>> openArchiveFileForKnowledge(const std::string& root,
                                                                       const std::string& path) {
  std::string clean_root = kit::CleanPath(root), clean = kit::CleanPath(path);
  // Emptiness is tested on the raw root, so the result does not depend on what cleaning makes of
  // an empty string. The root itself is refused too: it is no file, and for a root such as /lib
  // the substr below would start past the end and throw.
  if (root.empty() || !kit::PathWithin(clean_root, clean) || clean == clean_root) {
    return kit::Failf("archive path escapes workspace: {}", path);
  }
  // For the root /lib and the file /lib/a/b.txt this drops 5 characters, the root and its slash,
  // and leaves a/b.txt. The root / already ends in its slash, so only 1 character is dropped.
  std::string rel = clean.substr(clean_root == "/" ? 1 : clean_root.size() + 1);
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal. What was opened is
  // judged afterwards by its file type.
  auto fd = internal::platform::OpenBeneath(clean_root, rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) {
    // An escape gets the same wording as the check on the path above, but with the relative path.
    // Other failures are logged and keep their cause, wrapped with the path.
    if (kit::Is(fd.error(), internal::platform::ErrEscapesRoot)) {
      return kit::Failf("archive path escapes workspace: {}", rel);
    }
    kit::Log("open archive file for knowledge {}: {}", path, fd.error());
    return kit::Fail(kit::Wrap(fd.error(), "open archive file {}", path));
  }
  // Reads block: the descriptor was opened without waiting on a FIFO.
  (void)::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  struct stat st {};
  // The type is read from the open descriptor, not from the path, so it describes the very object
  // whose bytes will be read even if the name is replaced meanwhile. Folders, FIFOs and devices
  // are refused here.
  if (internal::platform::StatFD(fd->get(), st) != 0 || !S_ISREG(st.st_mode)) return kit::Failf("import source is not a file: {}", path);
  // release gives up ownership of the descriptor so that only the stream closes it; otherwise it
  // would be closed twice.
  return std::unique_ptr<std::istream>(std::make_unique<DescriptorStream>(fd->release()));
}

// Holds nothing but the two services, so no state passes from one request to the next inside it. A
// handler reads its input from the Exchange, calls a service and answers once: after fail it must
// return, or a second reply would follow. Bodies that cannot be read are answered through
// kRefused, service errors through kAppStatuses.
class KnowledgeHandler {
 public:
  KnowledgeHandler(std::shared_ptr<knowledge::Service> knowledge, std::shared_ptr<archive::Service> archive)
      : knowledge_(std::move(knowledge)), archive_(std::move(archive)) {}

  void ListKnowledgeTree(Exchange& ex);        // GET /project/tree
  void CountKnowledge(Exchange& ex);           // GET /project/count
  void ListKnowledgeTags(Exchange& ex);        // GET /project/tags
  void ListKnowledgeNodes(Exchange& ex);       // GET /project/nodes
  void GetKnowledgeAccept(Exchange& ex);       // GET /project/accept
  void GetKnowledgeWorkspace(Exchange& ex);    // GET /project/workspace
  void CreateKnowledgeFolder(Exchange& ex);    // POST /project/folders
  void AddKnowledgeFiles(Exchange& ex);        // POST /project/files
  void AddKnowledgeFromArchive(Exchange& ex);  // POST /project/from-archive
  void GetKnowledgeNode(Exchange& ex);         // GET /project/nodes/:id
  void RenameKnowledgeNode(Exchange& ex);      // PUT /project/nodes/:id
  void UpdateKnowledgeNodeMeta(Exchange& ex);  // PUT /project/nodes/:id/meta
  void SetKnowledgeNodeColor(Exchange& ex);    // PUT /project/nodes/:id/color
  void MoveKnowledgeNode(Exchange& ex);        // POST /project/nodes/:id/move
  void CopyKnowledgeNode(Exchange& ex);        // POST /project/nodes/:id/copy
  void DeleteKnowledgeNode(Exchange& ex);      // DELETE /project/nodes/:id
  void RestoreKnowledgeTrash(Exchange& ex);    // POST /project/trash/:id/restore
  void GetKnowledgeNodeFile(Exchange& ex);     // GET /project/nodes/:id/file

 private:
  // The take-over of a file library folder into the knowledge base: the
  // folder and all below it, each file opened when its turn comes.
  kit::Result<knowledge::FolderUpload> archiveFolderUpload(const kit::Context& ctx, const std::string& entry_rel,
                                                           const std::string& name);
  kit::Result<std::unique_ptr<std::istream>> openArchiveFile(const kit::Context& ctx, const std::string& entry_id);
  // With checked set the file goes through AddFiles, the same call as for uploads, so its type
  // must be an accepted one; otherwise AddAnyFile takes it.
  kit::Result<kit::OrderedJSON> importArchiveFile(const kit::Context& ctx, const std::string& entry_id,
                                                  const std::string& name, const std::string& parent, bool checked);

  std::shared_ptr<knowledge::Service> knowledge_;
  std::shared_ptr<archive::Service> archive_;
};

}  // namespace

void KnowledgeHandler::ListKnowledgeTree(Exchange& ex) {
  auto nodes = knowledge_->Tree(ex.req.ctx);
  if (!nodes) {
    fail(ex, nodes.error(), kAppStatuses);
    return;
  }
  reply(ex, knowledgeItemsJSON(*nodes));
}

void KnowledgeHandler::CountKnowledge(Exchange& ex) {
  auto n = knowledge_->Count(ex.req.ctx);
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, kit::JSON{{"count", *n}});
}

// Unlike the node lists, the tags are sent as a bare array without an "items" wrapper. They share
// the view used for the file library's tags.
void KnowledgeHandler::ListKnowledgeTags(Exchange& ex) {
  auto tags = knowledge_->ListTags(ex.req.ctx);
  if (!tags) {
    fail(ex, tags.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& t : *tags) out.push_back(view::ForRoute<view::ArchiveTag>(t));
  reply(ex, out);
}

// The four filters are optional. One left out is passed on as an empty string, so the service
// cannot tell a missing filter from an empty one. Note the mixed spelling, parentId beside tag_id:
// clients depend on these exact names.
void KnowledgeHandler::ListKnowledgeNodes(Exchange& ex) {
  const auto& q = ex.req;
  auto nodes = knowledge_->List(ex.req.ctx, q.Query("parentId").value_or(""), q.Query("keyword").value_or(""),
                                     q.Query("name").value_or(""), q.Query("tag_id").value_or(""));
  if (!nodes) {
    fail(ex, nodes.error(), kAppStatuses);
    return;
  }
  reply(ex, knowledgeItemsJSON(*nodes));
}

// The list comes from a function that needs no request data and returns no error, hence no failure
// branch.
void KnowledgeHandler::GetKnowledgeAccept(Exchange& ex) {
  reply(ex, kit::JSON{{"extensions", knowledge::AllowedExtensions()}});
}

void KnowledgeHandler::GetKnowledgeWorkspace(Exchange& ex) {
  reply(ex, kit::JSON{{"root_path", knowledge_->RootDir()}});
}

// A body with only a name is accepted; the rules for the parent and the name are left to the
// service.
void KnowledgeHandler::CreateKnowledgeFolder(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}, {"name", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto n = knowledge_->CreateFolder(ex.req.ctx, Str(*body, "parent_id"), Str(*body, "name"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KnowledgeNode(*n));
}

void KnowledgeHandler::AddKnowledgeFiles(Exchange& ex) {
  // Among the strings handed over are the wordings for errors: a form without any file is answered
  // with "knowledge files are required".
  auto upload = httpapi::ReadUploadForm(ex.req, kKnowledgeFormMemory, "files",
                                        {"knowledge file form", "knowledge files are required", "knowledge file",
                                         "knowledge file"});
  if (!upload) {
    fail(ex, upload.error(), kRefused);
    return;
  }
  std::vector<knowledge::Upload> uploads;
  // Only raw pointers to the part bodies are passed on. The form in upload owns them, so it has to
  // stay alive until AddFiles has returned.
  for (const auto& part : upload->files) uploads.push_back({part.name, part.body.get()});
  // A failure does not mean that nothing was stored. With a.txt followed by b.zip the reply is a
  // 400 for b.zip, yet a.txt stays in the base.
  auto nodes = knowledge_->AddFiles(ex.req.ctx, upload->Value("parent_id"), uploads);
  if (!nodes) {
    fail(ex, nodes.error(), kAppStatuses);
    return;
  }
  reply(ex, knowledgeItemsJSON(*nodes));
}

// Turns an entry id into a path and opens it beneath the current library root. The root is asked
// for at each opening, so a path that does not lie under the root of that moment is refused.
kit::Result<std::unique_ptr<std::istream>> KnowledgeHandler::openArchiveFile(const kit::Context& ctx,
                                                                             const std::string& entry_id) {
  auto file = archive_->FilePath(ctx, entry_id);
  if (!file) return kit::Fail(file.error());
  return openArchiveFileForKnowledge(archive_->CurrentRoot(ctx), file->first);
}

kit::Result<kit::OrderedJSON> KnowledgeHandler::importArchiveFile(const kit::Context& ctx, const std::string& entry_id,
                                                  const std::string& name, const std::string& parent, bool checked) {
  auto in = openArchiveFile(ctx, entry_id);
  if (!in) return kit::Fail(in.error());
  // Starts as a failure so that a successful AddFiles with an empty result is reported as such,
  // and front is never called on an empty vector.
  kit::Result<store::KnowledgeNode> node = kit::Fail("knowledge file was not stored");
  if (checked) {
    // The service gets a raw pointer to the stream; in owns it and closes the file when this
    // method returns.
    auto nodes = knowledge_->AddFiles(ctx, parent, {knowledge::Upload{name, in->get()}});
    if (!nodes) {
      node = kit::Fail(nodes.error());
    } else if (!nodes->empty()) {
      node = nodes->front();
    }
  } else {
    node = knowledge_->AddAnyFile(ctx, parent, name, in->get());
  }
  if (!node) return kit::Fail(node.error());
  return view::KnowledgeNode(*node);
}

// Describes a library folder as a tree by listing it and calling itself for each sub-folder. No
// file is opened here. One listing that fails, at whatever depth, gives up the whole description,
// so AddFolder is not called with a partial tree.
kit::Result<knowledge::FolderUpload> KnowledgeHandler::archiveFolderUpload(const kit::Context& ctx,
                                                                           const std::string& entry_rel,
                                                                           const std::string& name) {
  knowledge::FolderUpload folder{name, {}, {}};
  // Folders come first, then files, each by name: a sub-folder's whole
  // content follows its node, and the folder's own files come last.
  auto children = archive_->List(ctx, entry_rel, false);
  if (!children) return kit::Fail(children.error());
  for (const auto& child : *children) {
    if (child.IsDir) {
      auto sub = archiveFolderUpload(ctx, child.RelPath, child.Name);
      if (!sub) return kit::Fail(sub.error());
      folder.Folders.push_back(std::move(*sub));
      continue;
    }
    // The id is copied because the listing is gone by the time the file is opened. The handler and
    // the context are only referred to, so the description must be used up within the request that
    // built it, as AddKnowledgeFromArchive does. Deferring the opening also means that a folder of
    // a thousand files does not hold a thousand descriptors.
    folder.Files.push_back({child.Name, [this, &ctx, id = child.ID] { return openArchiveFile(ctx, id); }});
  }
  return folder;
}

void KnowledgeHandler::AddKnowledgeFromArchive(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"entry_id", Field::kString}, {"parent_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The entry is looked up first because its kind decides the route taken below. An empty id is
  // answered with 400 and an unknown one with 404.
  auto entry = archive_->Get(ex.req.ctx, Str(*body, "entry_id"));
  if (!entry) {
    fail(ex, entry.error(), kAppStatuses);
    return;
  }
  std::string parent = Str(*body, "parent_id");
  kit::OrderedJSON items = kit::OrderedJSON::array();
  // The two branches differ in what they accept: a zip file inside a folder is taken along with
  // it, while the same kind of file on its own is refused as an unsupported type.
  if (entry->IsDir) {
    auto folder = archiveFolderUpload(ex.req.ctx, entry->RelPath, entry->Name);
    // Turns a failed listing into the same result type as a failed AddFolder, so one check below
    // covers both. The type is spelled out because both arms of the conditional need a common one.
    auto nodes = folder ? knowledge_->AddFolder(ex.req.ctx, parent, *folder)
                        : kit::Result<std::vector<store::KnowledgeNode>>(kit::Fail(folder.error()));
    if (!nodes) {
      fail(ex, nodes.error(), kAppStatuses);
      return;
    }
    for (const store::KnowledgeNode& n : *nodes) items.push_back(view::KnowledgeNode(n));
  } else {
    // A single file is imported with the type check on and sent as a list of one, so clients read
    // the same reply shape as for a folder.
    auto node = importArchiveFile(ex.req.ctx, entry->ID, entry->Name, parent, true);
    if (!node) {
      fail(ex, node.error(), kAppStatuses);
      return;
    }
    items.push_back(std::move(*node));
  }
  kit::OrderedJSON j;
  j["items"] = std::move(items);
  reply(ex, j);
}

void KnowledgeHandler::GetKnowledgeNode(Exchange& ex) {
  auto n = knowledge_->Get(ex.req.ctx, ex.req.Param("id"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KnowledgeNode(*n));
}

void KnowledgeHandler::RenameKnowledgeNode(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto n = knowledge_->Rename(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KnowledgeNode(*n));
}

// Summary and tags travel in one UpdateMeta call. The tags arrive as names, not ids, and must be a
// list of strings.
void KnowledgeHandler::UpdateKnowledgeNodeMeta(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"summary", Field::kString}, {"tag_names", Field::kStrings}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto n = knowledge_->UpdateMeta(ex.req.ctx, ex.req.Param("id"), Str(*body, "summary"), Strs(*body, "tag_names"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KnowledgeNode(*n));
}

// The service judges the colour: " blue " is stored as blue, while Blue is refused as unknown.
void KnowledgeHandler::SetKnowledgeNodeColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto n = knowledge_->SetColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KnowledgeNode(*n));
}

// The id in the path is the node to move and parent_id in the body is its destination.
void KnowledgeHandler::MoveKnowledgeNode(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto n = knowledge_->Move(ex.req.ctx, ex.req.Param("id"), Str(*body, "parent_id"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KnowledgeNode(*n));
}

void KnowledgeHandler::CopyKnowledgeNode(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto n = knowledge_->Copy(ex.req.ctx, ex.req.Param("id"), Str(*body, "parent_id"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KnowledgeNode(*n));
}

void KnowledgeHandler::DeleteKnowledgeNode(Exchange& ex) {
  auto trash = knowledge_->Delete(ex.req.ctx, ex.req.Param("id"));
  if (!trash) {
    fail(ex, trash.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON j;
  j["ok"] = true;
  // This id, not that of the node, is what the restore route expects, so a client that wants to
  // offer an undo has to keep it.
  j["trash_id"] = *trash;
  reply(ex, j);
}

// The id in the path is the trash id from the delete reply. The node comes back under its old node
// id, and a second restore of the same trash id is answered with 404.
void KnowledgeHandler::RestoreKnowledgeTrash(Exchange& ex) {
  auto n = knowledge_->Restore(ex.req.ctx, ex.req.Param("id"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KnowledgeNode(*n));
}

void KnowledgeHandler::GetKnowledgeNodeFile(Exchange& ex) {
  auto file = knowledge_->FilePath(ex.req.ctx, ex.req.Param("id"));
  if (!file) {
    fail(ex, file.error(), kAppStatuses);
    return;
  }
  // These names refer into file, which therefore has to live until the file has been served.
  const auto& [path, mime, name] = *file;
  // The path is served only together with the root it must lie within. The inline disposition asks
  // the browser to show the file instead of downloading it, and drops quotes from the name: say
  // "hi".txt is sent as say hi.txt.
  httpapi::ServeUserFile(ex, {.path = path,
                              .within = knowledge_->RootDir(),
                              .content_type = mime,
                              .headers = {{"Content-Disposition", httpapi::InlineDisposition(name)}}});
}

internal::httpx::Routes KnowledgeRoutes(std::shared_ptr<knowledge::Service> knowledge,
                                        std::shared_ptr<archive::Service> archive) {
  using internal::httpx::Bind;
  // One handler serves all the routes. It is shared with the bindings, which keep it and its
  // services alive after this function returns. The paths carry no /api prefix here, though
  // clients reach them under it.
  auto h = std::make_shared<KnowledgeHandler>(knowledge, archive);
  return {
      {"GET", "/project/tree", Bind(h, &KnowledgeHandler::ListKnowledgeTree)},
      {"GET", "/project/count", Bind(h, &KnowledgeHandler::CountKnowledge)},
      {"GET", "/project/tags", Bind(h, &KnowledgeHandler::ListKnowledgeTags)},
      {"GET", "/project/nodes", Bind(h, &KnowledgeHandler::ListKnowledgeNodes)},
      {"GET", "/project/accept", Bind(h, &KnowledgeHandler::GetKnowledgeAccept)},
      {"GET", "/project/workspace", Bind(h, &KnowledgeHandler::GetKnowledgeWorkspace)},
      {"POST", "/project/folders", Bind(h, &KnowledgeHandler::CreateKnowledgeFolder)},
      {"POST", "/project/files", Bind(h, &KnowledgeHandler::AddKnowledgeFiles)},
      {"POST", "/project/from-archive", Bind(h, &KnowledgeHandler::AddKnowledgeFromArchive)},
      {"GET", "/project/nodes/:id", Bind(h, &KnowledgeHandler::GetKnowledgeNode)},
      {"PUT", "/project/nodes/:id", Bind(h, &KnowledgeHandler::RenameKnowledgeNode)},
      {"PUT", "/project/nodes/:id/meta", Bind(h, &KnowledgeHandler::UpdateKnowledgeNodeMeta)},
      {"PUT", "/project/nodes/:id/color", Bind(h, &KnowledgeHandler::SetKnowledgeNodeColor)},
      {"POST", "/project/nodes/:id/move", Bind(h, &KnowledgeHandler::MoveKnowledgeNode)},
      {"POST", "/project/nodes/:id/copy", Bind(h, &KnowledgeHandler::CopyKnowledgeNode)},
      {"DELETE", "/project/nodes/:id", Bind(h, &KnowledgeHandler::DeleteKnowledgeNode)},
      {"POST", "/project/trash/:id/restore", Bind(h, &KnowledgeHandler::RestoreKnowledgeTrash)},
      {"GET", "/project/nodes/:id/file", Bind(h, &KnowledgeHandler::GetKnowledgeNodeFile)},
  };
}

}  // namespace app::handler
