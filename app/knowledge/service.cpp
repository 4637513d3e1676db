// The knowledge base's folder tree and stored files.
#include "app/knowledge/service.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "app/filetree/disk.h"
#include "app/store/errors.h"
#include "app/store/search.h"
#include "harness/workspace/fsutil.h"
#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/staging.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/path.h"
#include "kit/sniff.h"
#include "kit/text.h"

namespace app::knowledge {

using internal::platform::PathError;

namespace {

// A new node of the given kind, made now.
KnowledgeNode newNode(std::string id, std::string parent, std::string kind, std::string name, kit::Time now) {
  KnowledgeNode n;
  n.ID = std::move(id);
  n.ParentID = std::move(parent);
  n.Kind = std::move(kind);
  n.Name = std::move(name);
  n.CreatedAt = n.UpdatedAt = now;
  return n;
}

// Matched in lower case with the leading dot, as knowledgeSplit returns the extension. A name with
// one of these is accepted by assertAllowedFile whatever its MIME type.
constexpr std::array<std::string_view, 15> kDocumentExtensions = {
    ".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".txt", ".md", ".csv", ".rtf", ".odt", ".ods", ".odp", ".epub"};
// Used only for the list that AllowedExtensions returns. assertAllowedFile judges media by the
// MIME prefixes below, so adding an extension here does not by itself make a file acceptable.
constexpr std::array<std::string_view, 24> kMediaExtensions = {
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".svg", ".ico", ".tif", ".tiff", ".heic", ".avif",
    ".mp4", ".webm", ".mov", ".mkv", ".avi", ".m4v", ".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"};
constexpr std::array<std::string_view, 3> kMediaTypePrefixes = {"image/", "video/", "audio/"};

// The extension from the last "." (searching back to a separator).
std::pair<std::string, std::string> knowledgeSplit(std::string_view name) {
  // The dot stays with the extension, so joining the two parts gives the name back. For example,
  // "a.tar.gz" gives "a.tar" and ".gz", ".pdf" gives "" and ".pdf", and a name without a dot gives
  // an empty extension.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return {std::string(name.substr(0, i - 1)), std::string(name.substr(i - 1))};
  }
  return {std::string(name), ""};
}

// The platform's table of types by extension: /etc/mime.types.
const std::unordered_map<std::string, std::string>& knowledgeMimeTable() {
  // Built once on first use, which C++ makes thread-safe for a local static. It is never freed, so
  // it stays valid for code that still runs while the program exits.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    filetree::AddSystemMimeTypes(*t);
    // These are fallbacks: emplace leaves an existing key alone, so a type from the system table
    // wins over the one given here.
    for (auto [ext, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {".pdf", "application/pdf"}, {".md", "text/markdown"}, {".txt", "text/plain"}, {".png", "image/png"},
             {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".mp4", "video/mp4"}, {".mp3", "audio/mpeg"}}) {
      t->emplace(ext, type);
    }
    return t;
  }();
  return *table;
}

// The type of the stored file rel beneath root (path names it in messages).
kit::Result<std::string> detectMime(const std::string& root, const std::string& rel, const std::string& path,
                                    const std::string& name) {
  // The extension decides when the table knows it, and the file is then not opened at all. The
  // content is read only for a name without an extension or with one that has no type in the
  // table.
  std::string ext = kit::AsciiLower(knowledgeSplit(name).second);
  if (!ext.empty()) {
    auto it = knowledgeMimeTable().find(ext);
    if (it != knowledgeMimeTable().end() && !it->second.empty()) return it->second;
  }
  int fd = internal::platform::OpenBeneathFD(root, rel, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return kit::Fail(kit::LogWrap(PathError("open", path, errno), "open knowledge mime {}", path));
  // At most the first 512 bytes are looked at, which is as much as content sniffing by the usual
  // web rules needs.
  std::string head(512, '\0');
  size_t got = 0;
  // A read may return less than was asked for, so the loop goes on until the buffer is full or the
  // file ends. A read interrupted by a signal is simply tried again.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return kit::Fail(kit::LogWrap(PathError("read", path, err), "read knowledge mime {}", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A short file must not be judged with the zero bytes that fill the rest of the buffer. An empty
  // file passes an empty string on.
  head.resize(got);
  return kit::DetectContentType(head);
}

// Accepts a file either by its document extension or by an image, video or audio MIME type. So
// "PLAN.PDF" passes on its extension, while a file with no extension passes if its content was
// detected as, say, image/png.
kit::Status assertAllowedFile(const std::string& name, const std::string& mime) {
  std::string ext = kit::AsciiLower(knowledgeSplit(name).second);
  if (std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), ext) != kDocumentExtensions.end()) return {};
  for (std::string_view p : kMediaTypePrefixes) {
    if (kit::HasPrefix(mime, p)) return {};
  }
  return kit::Failf("unsupported knowledge file type {}", name);
}

// Copies body into a new file rel beneath root (path names it in
// messages); the byte count, or the failure.
kit::Result<int64_t> knowledgeWrite(const std::string& root, const std::string& rel, const std::string& path,
                                    std::istream& body, std::string_view create_msg, std::string_view write_msg,
                                    std::string_view close_msg) {
  internal::platform::WriteOptions opts;
  opts.mode = internal::platform::ProcessMode(0666);
  internal::platform::PendingFile file;
  // For the platform file calls here a value that converts to true is the failure, the opposite of
  // kit::Status and kit::Result.
  if (auto f = internal::platform::PendingFile::CreateFD(root, rel, opts, file)) {
    return kit::Fail(kit::LogWrap(internal::platform::WriteError(f, path), "{} {}", create_msg, path));
  }
  // Failures on the two sides are told apart: write_errno is about the new file and carries a
  // system error, while read_failed is about the caller's stream, which has none to report.
  filetree::StreamCopy copied = filetree::CopyStream(file.fd(), body);
  if (copied.write_errno != 0) {
    return kit::Fail(kit::LogWrap(PathError("write", path, copied.write_errno), "{} {}", write_msg, path));
  }
  if (copied.read_failed) return kit::Fail(kit::LogWrap(kit::Error("read failed"), "{} {}", write_msg, path));
  // The file counts as written only once the commit succeeds, so the byte count is returned after
  // it and not after the copy.
  if (auto f = file.CommitFD()) {
    return kit::Fail(kit::LogWrap(internal::platform::WriteError(f, path), "{} {}", close_msg, path));
  }
  return copied.bytes;
}

// A stage for the stored folders of many new file nodes, made in the
// knowledge folder root and named after id.
kit::Result<internal::platform::Stage> beginStage(const std::string& root, const std::string& id) {
  // The callers pass the fresh ID of the top node of the addition. The stage lies inside the
  // knowledge folder so that storeStaged can move the finished folders into place with plain
  // renames beneath the same root.
  auto stage = internal::platform::Stage::Begin(nullptr, root, id);
  if (!stage) return kit::Fail(stage.error());
  if (auto s = internal::platform::MkdirBeneath(root, stage->Rel(), 0755); !s) {
    return kit::Fail(kit::LogWrap(s.error(), "mkdir knowledge stage {}", stage->Rel()));
  }
  return stage;
}

// Folders are left out, since they have no stored content to index.
std::vector<ContentFile> knowledgeContentFiles(const std::vector<KnowledgeNode>& nodes) {
  std::vector<ContentFile> out;
  for (const KnowledgeNode& n : nodes) {
    if (n.Kind == "file") out.push_back(ContentFile{n.ID, n.RelPath, n.ParentID, n.Name, n.Size, n.UpdatedAt});
  }
  return out;
}

}  // namespace

std::vector<std::string> AllowedExtensions() {
  std::vector<std::string> out(kDocumentExtensions.begin(), kDocumentExtensions.end());
  out.insert(out.end(), kMediaExtensions.begin(), kMediaExtensions.end());
  return out;
}

// Reduces whatever a client sent to one plain name. For example, "C:\docs\plan.pdf" gives
// "plan.pdf" and "a/b/" gives "b", while "/", "C:" and ".." are refused. Callers join the result
// to a storage folder, so it must not contain a separator or step upwards.
kit::Result<std::string> sanitizeNodeName(std::string_view raw) {
  std::string s(kit::TrimSpace(raw));
  // A system call would take the path to end at the NUL, so the stored file would have another
  // name than its record.
  if (s.find('\0') != std::string::npos) return kit::Fail("invalid knowledge name");
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  if (size_t sep = s.find_last_of("/\\"); sep != std::string::npos) s = s.substr(sep + 1);
  // Drops a drive prefix that had no separator after it, as in "C:plan.pdf". The cast is needed
  // because isalpha is undefined for negative char values, which the bytes of UTF-8 text can be.
  if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') s = s.substr(2);
  // An emptied name becomes "." so that the test below refuses it along with the other names that
  // mean a folder.
  if (s.empty()) s = ".";
  std::erase(s, '\\');
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos) {
    return kit::Fail("invalid knowledge name");
  }
  return s;
}

kit::Result<std::shared_ptr<Service>> Service::New(store::KnowledgeRepositories repo, std::string_view root_dir,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  // All three repositories are needed, because the service calls them later without testing them
  // again.
  if (!repo.Nodes || !repo.Tags || !repo.Trash) return kit::Fail("knowledge repository is required");
  std::string root(kit::TrimSpace(root_dir));
  if (root.empty()) return kit::Fail("knowledge root dir is required");
  if (auto s = internal::platform::MakeFolders(root, internal::platform::ProcessMode(0755)); !s) {
    return kit::Fail(kit::Wrap(s.error(), "mkdir knowledge root {}", root));
  }
  // Kept as an absolute path so that a later change of working directory does not move the store.
  // absPath and relPath compare against it as text.
  auto abs = harness::workspace::AbsPath(root);
  if (!abs) return kit::Fail(kit::Wrap(abs.error(), "abs knowledge root {}", root));
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(repo.Nodes);
  s->tags_ = std::move(repo.Tags);
  s->trash_ = std::move(repo.Trash);
  // A null clock is allowed and means the real one.
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  s->rootDir_ = *abs;
  return s;
}

kit::Result<int64_t> Service::Count(const kit::Context& ctx) { return repo_->CountFiles(ctx); }
kit::Result<std::vector<KnowledgeNode>> Service::Tree(const kit::Context& ctx) { return repo_->ListFolders(ctx); }
kit::Result<std::vector<KnowledgeTag>> Service::ListTags(const kit::Context& ctx) { return tags_->ListTags(ctx); }

// An empty ID stands for the top level, which has no node of its own and is accepted without a
// lookup. An unknown ID returns the repository's own error.
kit::Status Service::requireFolder(const kit::Context& ctx, const std::string& id) {
  if (id.empty()) return {};
  auto n = repo_->Get(ctx, id);
  if (!n) return kit::Fail(n.error());
  if (n->Kind != "folder") return kit::Failf("knowledge parent {} is not a folder", id);
  return {};
}

// Names are unique among the children of one parent. This is a check ahead of the write, so
// callers still have to handle a failure of the write itself.
kit::Status Service::ensureNameFree(const kit::Context& ctx, const std::string& parent, const std::string& name) {
  auto taken = repo_->NameExists(ctx, parent, name);
  if (!taken) return kit::Fail(taken.error());
  if (*taken) return kit::Fail(store::ErrKnowledgeNameExists);
  return {};
}

// Finds a free name by counting up before the extension. If "a.pdf" and "a (1).pdf" are taken, the
// result is "a (2).pdf". The wanted name is returned unchanged when it is free.
kit::Result<std::string> Service::uniqueName(const kit::Context& ctx, const std::string& parent,
                                             const std::string& wanted) {
  auto taken = repo_->NameExists(ctx, parent, wanted);
  if (!taken) return kit::Fail(taken.error());
  if (!*taken) return wanted;
  auto [base, ext] = knowledgeSplit(wanted);
  for (int n = 1;; ++n) {
    std::string cand = fmt::format("{} ({}){}", base, n, ext);
    auto t = repo_->NameExists(ctx, parent, cand);
    if (!t) return kit::Fail(t.error());
    if (!*t) return cand;
  }
}

// Turns a stored relative path into an absolute one and refuses a result outside the root. The
// prefix is tested with its slash, so with root "/data/kb" the path "/data/kb2/x" does not pass.
// This compares text only; links on disk are dealt with by the calls that work beneath the root.
kit::Result<std::string> Service::absPath(std::string_view rel) const {
  std::string abs = kit::CleanPath(rootDir_ + "/" + std::string(rel));
  if (abs != rootDir_ && !kit::HasPrefix(abs, rootDir_ + "/")) return kit::Fail("knowledge path escapes root");
  return abs;
}

// The reverse of absPath, but the root itself is refused because it has no relative path. With
// root "/data/kb", "/data/kb/n1/a.pdf" gives "n1/a.pdf"; the 1 skips the slash.
kit::Result<std::string> Service::relPath(std::string_view abs) const {
  std::string clean = kit::CleanPath(abs);
  if (clean == rootDir_ || !kit::HasPrefix(clean, rootDir_ + "/")) return kit::Fail("knowledge path escapes root");
  return clean.substr(rootDir_.size() + 1);
}

// Returns 0 or an errno value. It does not replace an existing target, and escaped, which may be
// null, tells a path that led out of the root from an ordinary failure so that callers can word
// the error.
int Service::renameStored(const std::string& src_rel, const std::string& dest_rel, bool* escaped) const {
  internal::platform::RenameEnd end = internal::platform::RenameEnd::kNone;
  int err =
      internal::platform::RenameBeneathFD(rootDir_, src_rel, dest_rel, internal::platform::RenameMode::kNoReplace, &end);
  if (escaped != nullptr) *escaped = end != internal::platform::RenameEnd::kNone;
  return err;
}

// Does nothing while no index is set, so adding and renaming files works without one. Searching by
// text does not: List returns an error in that case.
void Service::enqueueUpsert(const std::vector<KnowledgeNode>& nodes) {
  if (!index_ || nodes.empty()) return;
  index_->Upsert(rootDir_, knowledgeContentFiles(nodes));
}

// Blank IDs are refused here, before the repository is asked. The methods that act on one existing
// node start with this call and so share the message.
kit::Result<KnowledgeNode> Service::Get(const kit::Context& ctx, std::string_view id) {
  if (kit::TrimSpace(id).empty()) return kit::Fail("knowledge node id is required");
  return repo_->Get(ctx, id);
}

kit::Result<std::tuple<std::string, std::string, std::string>> Service::FilePath(const kit::Context& ctx,
                                                                                  std::string_view id) {
  auto n = Get(ctx, id);
  if (!n) return kit::Fail(n.error());
  // Folders exist only as records, so there is no path on disk to return for them.
  if (n->Kind != "file") return kit::Failf("knowledge node {} is not a file", id);
  auto abs = absPath(n->RelPath);
  if (!abs) return kit::Fail(abs.error());
  return std::tuple{*abs, n->MimeType, n->Name};
}

// Only a record is made. Stored files lie in folders named by their own ID, so the tree shown to
// users has no counterpart on disk.
kit::Result<KnowledgeNode> Service::CreateFolder(const kit::Context& ctx, std::string_view raw_parent,
                                                 std::string_view raw_name) {
  std::string parent(kit::TrimSpace(raw_parent));
  if (auto s = requireFolder(ctx, parent); !s) return kit::Fail(s.error());
  auto name = sanitizeNodeName(raw_name);
  if (!name) return kit::Fail(name.error());
  if (auto s = ensureNameFree(ctx, parent, *name); !s) return kit::Fail(s.error());
  KnowledgeNode n = newNode(kit::NewID(), parent, "folder", *name, clock_->Now().UTC());
  if (auto s = repo_->Create(ctx, n); !s) return kit::Fail(s.error());
  return n;
}

// Stores one file as <id>/<name> beneath the root and then its record. The record comes last, so a
// node never becomes visible before its content is complete. With check set, types that
// assertAllowedFile does not know are refused.
kit::Result<KnowledgeNode> Service::addOne(const kit::Context& ctx, const std::string& parent, std::string_view raw,
                                           std::istream* body, bool check) {
  auto name = sanitizeNodeName(raw);
  if (!name) return kit::Fail(name.error());
  // Tested before anything is made on disk, so the early returns up to here need no clean-up.
  if (body == nullptr) return kit::Fail("knowledge file body is required");
  if (auto s = ensureNameFree(ctx, parent, *name); !s) return kit::Fail(s.error());
  std::string id = kit::NewID();
  std::string dir = rootDir_ + "/" + id;
  // The storage folder and its file are made beneath the knowledge folder.
  if (auto made = internal::platform::MkdirBeneath(rootDir_, id, 0755); !made) {
    return kit::Fail(kit::LogWrap(made.error(), "mkdir knowledge item {}", dir));
  }
  // From here on a failure leaves no storage folder behind.
  auto discard = [this, &dir, &id](const kit::Error& e) -> kit::Error {
    if (auto r = internal::platform::RemoveAllBeneath(rootDir_, id); !r) {
      kit::Log("remove incomplete knowledge item {}: {}", dir, r.error());
    }
    return e;
  };
  const std::string rel = id + "/" + *name;
  std::string path = dir + "/" + *name;
  auto size = knowledgeWrite(rootDir_, rel, path, *body, "create knowledge file", "write knowledge file",
                             "close knowledge file");
  if (!size) return kit::Fail(discard(size.error()));
  auto mime = detectMime(rootDir_, rel, path, *name);
  if (!mime) return kit::Fail(discard(mime.error()));
  // The type is judged after the file is written because detectMime may need to read its content.
  if (check) {
    if (auto s = assertAllowedFile(*name, *mime); !s) {
      // Unlike discard, a failed removal is returned here in place of the refusal, since the
      // refused file would then still be on disk.
      if (auto r = internal::platform::RemoveAllBeneath(rootDir_, id); !r) {
        return kit::Fail(kit::Wrap(r.error(), "remove rejected knowledge file {}", dir));
      }
      return kit::Fail(s.error());
    }
  }
  KnowledgeNode n = newNode(id, parent, "file", *name, clock_->Now().UTC());
  n.MimeType = *mime;
  n.Size = *size;
  n.RelPath = id + "/" + *name;
  if (auto s = repo_->Create(ctx, n); !s) return kit::Fail(discard(s.error()));
  return n;
}

kit::Result<std::vector<KnowledgeNode>> Service::AddFiles(const kit::Context& ctx, std::string_view raw_parent,
                                                          const std::vector<Upload>& uploads) {
  if (uploads.empty()) return kit::Fail("knowledge files are required");
  std::string parent(kit::TrimSpace(raw_parent));
  if (auto s = requireFolder(ctx, parent); !s) return kit::Fail(s.error());
  std::vector<KnowledgeNode> out;
  for (const Upload& u : uploads) {
    // The type check is on here, unlike in AddAnyFile.
    auto n = addOne(ctx, parent, u.Name, u.Body, true);
    if (!n) return kit::Fail(n.error());
    out.push_back(*n);
  }
  enqueueUpsert(out);
  return out;
}

// Skips the check of the file type, so the caller decides what may be stored. Name, body and name
// clashes are still checked by addOne.
kit::Result<KnowledgeNode> Service::AddAnyFile(const kit::Context& ctx, std::string_view parent, std::string_view name,
                                               std::istream* body) {
  auto n = addOne(ctx, std::string(parent), name, body, false);
  if (!n) return kit::Fail(n.error());
  enqueueUpsert({*n});
  return *n;
}

// Adds a whole folder tree. planFolder first gives every folder and file a node, then the files
// are written into a stage, and storeStaged finally stores the records and moves the files into
// place. Names are thus checked before any content is written, and nothing shows in the tree until
// all files are complete.
kit::Result<std::vector<KnowledgeNode>> Service::AddFolder(const kit::Context& ctx, std::string_view raw_parent,
                                                           const FolderUpload& folder) {
  std::string parent(kit::TrimSpace(raw_parent));
  if (auto s = requireFolder(ctx, parent); !s) return kit::Fail(s.error());
  std::vector<KnowledgeNode> made;
  std::vector<const FolderUpload::File*> bodies;  // the upload of each file in made, in order
  if (auto s = planFolder(parent, folder, made, bodies); !s) return kit::Fail(s.error());
  // planFolder puts the top folder first, so front() is that folder. Only its name can clash with
  // existing nodes, because everything else goes into folders that are new.
  if (auto s = ensureNameFree(ctx, parent, made.front().Name); !s) return kit::Fail(s.error());
  auto stage = beginStage(rootDir_, made.front().ID);
  if (!stage) return kit::Fail(stage.error());
  size_t file = 0;
  for (KnowledgeNode& m : made) {
    if (m.Kind != "file") continue;
    // bodies has entries for files only, so it needs its own counter. This must move on exactly
    // once for each file node in made, or contents would end up under the wrong names.
    const FolderUpload::File& upload = *bodies[file++];
    // Opened only when its turn comes, so a large upload does not hold all its streams open at
    // once.
    auto body = upload.Open();
    if (!body) return kit::Fail(body.error());
    const std::string dir_rel = stage->Rel() + "/" + m.ID;
    if (auto s = internal::platform::MkdirBeneath(rootDir_, dir_rel, 0755); !s) {
      return kit::Fail(kit::LogWrap(s.error(), "mkdir knowledge item {}", dir_rel));
    }
    const std::string rel = dir_rel + "/" + m.Name, path = rootDir_ + "/" + rel;
    auto size = knowledgeWrite(rootDir_, rel, path, **body, "create knowledge file", "write knowledge file",
                               "close knowledge file");
    if (!size) return kit::Fail(size.error());
    auto mime = detectMime(rootDir_, rel, path, m.Name);
    if (!mime) return kit::Fail(mime.error());
    // planFolder could not know the size and type, so they are filled in here, before storeStaged
    // writes the records.
    m.Size = *size;
    m.MimeType = *mime;
  }
  if (auto s = storeStaged(ctx, stage->Rel(), made); !s) return kit::Fail(s.error());
  stage->Abandon();
  return made;
}

// Appends nodes depth first, each folder before its contents, and calls itself for the subfolders.
// Nothing is stored, so one invalid name anywhere refuses the upload without leaving traces.
// bodies points into folder, which must therefore outlive it.
kit::Status Service::planFolder(const std::string& parent, const FolderUpload& folder, std::vector<KnowledgeNode>& made,
                                std::vector<const FolderUpload::File*>& bodies) {
  auto name = sanitizeNodeName(folder.Name);
  if (!name) return kit::Fail(name.error());
  const kit::Time now = clock_->Now().UTC();
  KnowledgeNode n = newNode(kit::NewID(), parent, "folder", *name, now);
  // Copied, not moved, because n.ID is still needed below as the parent. A reference into made
  // would not do either, since the vector may reallocate as it grows.
  made.push_back(n);
  for (const FolderUpload& sub : folder.Folders) {
    if (auto s = planFolder(n.ID, sub, made, bodies); !s) return s;
  }
  for (const FolderUpload::File& f : folder.Files) {
    auto file_name = sanitizeNodeName(f.Name);
    if (!file_name) return kit::Fail(file_name.error());
    KnowledgeNode m = newNode(kit::NewID(), n.ID, "file", *file_name, now);
    // The path uses the final place and not the stage, because it goes into the record and
    // storeStaged moves the file there.
    m.RelPath = m.ID + "/" + m.Name;
    made.push_back(std::move(m));
    bodies.push_back(&f);
  }
  return {};
}

kit::Result<std::vector<KnowledgeNode>> Service::List(const kit::Context& ctx, std::string_view raw_parent,
                                                      std::string_view raw_query, std::string_view raw_pattern,
                                                      std::string_view raw_tag) {
  std::string query(kit::TrimSpace(raw_query)), pattern(kit::TrimSpace(raw_pattern)), tag(kit::TrimSpace(raw_tag));
  // Without any search term this lists one folder. With a term the parent is not used, and the
  // search covers the whole knowledge base.
  if (query.empty() && pattern.empty() && tag.empty()) {
    std::string parent(kit::TrimSpace(raw_parent));
    if (auto s = requireFolder(ctx, parent); !s) return kit::Fail(s.error());
    return repo_->ListChildren(ctx, parent);
  }
  auto found = repo_->Search(ctx, store::KnowledgeSearch{query, pattern, tag});
  if (!found) return kit::Fail(found.error());
  // A search by pattern or tag alone is answered by the repository. Only a text query needs the
  // content index too.
  if (query.empty()) return *found;
  if (!index_) return kit::Fail("knowledge content index is required");
  auto hits = index_->Search(ctx, query, 80);
  if (!hits) return kit::Fail(kit::LogWrap(hits.error(), "search knowledge content"));
  auto parsed = store::ParseArchiveNamePattern(pattern);
  if (!parsed) return kit::Fail(parsed.error());
  std::vector<KnowledgeNode> out = *found;
  // The content hits are loaded through the repository, since the index has no tags to filter by.
  // The last callback reports the IDs the repository search has already found. It reads out, so
  // out must not grow while LiveHits runs; hits are appended in the loop below.
  auto live = port::LiveHits<KnowledgeNode>(
      *index_, *hits, [&](const std::string& id) { return repo_->Get(ctx, id); }, store::ErrKnowledgeNodeNotFound,
      [&](const std::string& id) {
        return std::any_of(out.begin(), out.end(), [&](const KnowledgeNode& n) { return n.ID == id; });
      });
  if (!live) return kit::Fail(live.error());
  for (auto& [n, hit] : *live) {
    // The index was asked for the query alone, so pattern and tag are applied to its hits here.
    // Matches from the repository come first in the result and content matches after them.
    if (!parsed->Match(n.Name)) continue;
    bool tagged = std::any_of(n.Tags.begin(), n.Tags.end(), [&](const KnowledgeTag& t) { return t.ID == tag; });
    if (!tag.empty() && !tagged) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// A file is renamed on disk first and in the record second, and the disk step is undone if the
// record cannot be written. A folder has nothing on disk, so only its record changes.
kit::Result<KnowledgeNode> Service::Rename(const kit::Context& ctx, std::string_view id, std::string_view raw_name) {
  auto n = Get(ctx, id);
  if (!n) return kit::Fail(n.error());
  auto name = sanitizeNodeName(raw_name);
  if (!name) return kit::Fail(name.error());
  // With an unchanged name the node itself holds it, so the check would refuse the node because of
  // its own record.
  if (*name != n->Name) {
    if (auto s = ensureNameFree(ctx, n->ParentID, *name); !s) return kit::Fail(s.error());
  }
  std::string rel = n->RelPath;
  // Set only after a rename on disk has really happened, so the rollback below never moves a file
  // that was not moved.
  std::optional<std::pair<std::string, std::string>> renamed;
  if (n->Kind == "file") {
    auto old_path = absPath(n->RelPath);
    if (!old_path) return kit::Fail(old_path.error());
    rel = n->ID + "/" + *name;
    auto new_path = absPath(rel);
    if (!new_path) return kit::Fail(new_path.error());
    if (*old_path != *new_path) {
      // Beneath the knowledge folder: a stored folder swapped for a link
      // that leads out of it moves nothing.
      bool escaped = false;
      if (int err = renameStored(n->RelPath, rel, &escaped); err != 0) {
        if (escaped) return kit::Fail("knowledge path escapes root");
        return kit::Fail(
            kit::LogWrap(PathError("rename", *old_path + " " + *new_path, err), "rename knowledge file {}", *old_path));
      }
      renamed = std::pair{n->RelPath, rel};
    }
  }
  kit::Time now = clock_->Now().UTC();
  if (auto s = repo_->Rename(ctx, n->ID, *name, rel, now); !s) {
    // The record stays as it was, so the stored file takes its name back.
    if (renamed && renameStored(renamed->second, renamed->first) != 0) {
      kit::Log("rollback knowledge rename {} -> {}: {}", renamed->second, renamed->first, s.error());
    }
    return kit::Fail(s.error());
  }
  n->Name = *name;
  n->RelPath = rel;
  n->UpdatedAt = now;
  // The index entry carries name and path, so it is refreshed after a rename. A folder has no
  // entry.
  if (n->Kind == "file") enqueueUpsert({*n});
  return *n;
}

kit::Result<KnowledgeNode> Service::SetColor(const kit::Context& ctx, std::string_view id, std::string_view raw) {
  std::string color(kit::TrimSpace(raw));
  // Checked before the lookup, so a bad colour is reported even for an unknown node.
  if (!filetree::IsColor(color)) return kit::Failf("unknown knowledge color {}", color);
  auto n = Get(ctx, id);
  if (!n) return kit::Fail(n.error());
  kit::Time now = clock_->Now().UTC();
  if (auto s = repo_->SetColor(ctx, n->ID, color, now); !s) return kit::Fail(s.error());
  n->Color = color;
  n->UpdatedAt = now;
  return *n;
}

kit::Status Service::replaceNodeTagIDs(const kit::Context& ctx, const std::string& id,
                                       const std::vector<KnowledgeTag>& tags) {
  std::vector<std::string> ids;
  for (const KnowledgeTag& t : tags) ids.push_back(t.ID);
  return repo_->ReplaceNodeTags(ctx, id, ids);
}

kit::Result<KnowledgeNode> Service::UpdateMeta(const kit::Context& ctx, std::string_view id, std::string_view summary,
                                               const std::vector<std::string>& tag_names) {
  auto n = Get(ctx, id);
  if (!n) return kit::Fail(n.error());
  // Tag names are resolved before the node is written, so a failure here leaves its summary and
  // tags as they were.
  auto ids = filetree::ResolveTagNames(ctx, *tags_, store::ErrKnowledgeTagNotFound, tag_names, clock_->Now().UTC());
  if (!ids) return kit::Fail(ids.error());
  if (auto s = repo_->UpdateMeta(ctx, n->ID, kit::TrimSpace(summary), clock_->Now().UTC()); !s) return kit::Fail(s.error());
  if (auto s = repo_->ReplaceNodeTags(ctx, n->ID, *ids); !s) return kit::Fail(s.error());
  // Read again because n still holds the old summary and tags.
  return repo_->Get(ctx, n->ID);
}

// Changes the parent in the record and nothing on disk, since storage folders are named by ID and
// do not depend on the tree. Moving to the present parent returns the node unchanged, with its old
// time.
kit::Result<KnowledgeNode> Service::Move(const kit::Context& ctx, std::string_view id, std::string_view raw_parent) {
  auto n = Get(ctx, id);
  if (!n) return kit::Fail(n.error());
  std::string parent(kit::TrimSpace(raw_parent));
  if (parent == n->ID) return kit::Fail("cannot move a folder into itself");
  if (parent == n->ParentID) return *n;
  if (auto s = requireFolder(ctx, parent); !s) return kit::Fail(s.error());
  if (n->Kind == "folder") {
    auto sub = repo_->ListSubtree(ctx, n->ID);
    if (!sub) return kit::Fail(sub.error());
    // A folder placed below one of its own descendants would form a loop cut off from the top
    // level. With A holding B, moving A into B is refused here.
    if (std::any_of(sub->begin(), sub->end(), [&](const KnowledgeNode& x) { return x.ID == parent; })) {
      return kit::Fail("cannot move a folder into itself");
    }
  }
  if (auto s = ensureNameFree(ctx, parent, n->Name); !s) return kit::Fail(s.error());
  kit::Time now = clock_->Now().UTC();
  if (auto s = repo_->SetParent(ctx, n->ID, parent, now); !s) return kit::Fail(s.error());
  n->ParentID = parent;
  n->UpdatedAt = now;
  return *n;
}

// Copies a file or a whole folder tree in the same steps as AddFolder: plan the nodes, write the
// files into a stage, then let storeStaged publish them. Only the top node may need a new name,
// because its contents go into folders that are new.
kit::Result<KnowledgeNode> Service::Copy(const kit::Context& ctx, std::string_view id, std::string_view raw_target) {
  auto n = Get(ctx, id);
  if (!n) return kit::Fail(n.error());
  std::string target(kit::TrimSpace(raw_target));
  if (auto s = requireFolder(ctx, target); !s) return kit::Fail(s.error());
  if (n->Kind == "folder") {
    auto sub = repo_->ListSubtree(ctx, n->ID);
    if (!sub) return kit::Fail(sub.error());
    if (std::any_of(sub->begin(), sub->end(), [&](const KnowledgeNode& x) { return x.ID == target; })) {
      return kit::Fail("cannot copy folder into itself");
    }
  }
  auto name = uniqueName(ctx, target, n->Name);
  if (!name) return kit::Fail(name.error());
  // All or nothing, as storeStaged does it.
  std::vector<KnowledgeNode> made;
  std::vector<std::string> sources;  // the stored file of each file in made, in order
  // The plan is complete before any record is written, so the copy cannot come across its own new
  // nodes while it reads the source tree.
  if (auto s = planCopy(ctx, target, *name, *n, made, sources); !s) return kit::Fail(s.error());
  auto stage = beginStage(rootDir_, made.front().ID);
  if (!stage) return kit::Fail(stage.error());
  size_t file = 0;
  for (const KnowledgeNode& m : made) {
    if (m.Kind != "file") continue;
    // sources runs parallel to the file nodes in made, so the counter moves on only for files.
    if (auto s = copyStored(sources[file++], stage->Rel() + "/" + m.ID, m.Name); !s) return kit::Fail(s.error());
  }
  if (auto s = storeStaged(ctx, stage->Rel(), made); !s) return kit::Fail(s.error());
  stage->Abandon();
  return made.front();
}

// Stores all records first and then moves each file's folder from <stage>/<id> to <id>. The order
// matters for RepairCopies: after an interruption, a staged folder whose ID has a record belongs
// to a stored addition and is moved into place, and one without a record is dropped. If a move
// fails, undoStaged takes everything back.
kit::Status Service::storeStaged(const kit::Context& ctx, const std::string& stage_rel,
                                 const std::vector<KnowledgeNode>& made) {
  if (auto s = repo_->CreateAll(ctx, made); !s) return kit::Fail(s.error());
  std::vector<std::string> placed;
  for (const KnowledgeNode& m : made) {
    if (m.Kind != "file") continue;
    bool escaped = false;
    if (int err = renameStored(stage_rel + "/" + m.ID, m.ID, &escaped); err != 0) {
      kit::Error cause = escaped ? kit::Error("knowledge path escapes root")
                                 : kit::LogWrap(PathError("rename", rootDir_ + "/" + m.ID, err), "place knowledge file");
      return kit::Fail(undoStaged(ctx, made, placed, cause));
    }
    // Lists only the folders already moved, which is what undoStaged has to remove from their
    // final place.
    placed.push_back(m.ID);
  }
  // The index hears of the files only now, when they lie at the paths given in their records.
  enqueueUpsert(made);
  return {};
}

// Appends a new node for src and, for a folder, for everything below it, parents first. Each copy
// gets its own ID and the current time but keeps colour, summary and tags. sources receives the
// stored path of each file in the same order as the file nodes in made.
kit::Status Service::planCopy(const kit::Context& ctx, const std::string& parent, const std::string& name,
                              const KnowledgeNode& src, std::vector<KnowledgeNode>& made,
                              std::vector<std::string>& sources) {
  KnowledgeNode n = newNode(kit::NewID(), parent, src.Kind, name, clock_->Now().UTC());
  n.Color = src.Color;
  n.Summary = src.Summary;
  n.Tags = src.Tags;
  if (src.Kind != "folder") {
    n.MimeType = src.MimeType;
    n.Size = src.Size;
    n.RelPath = n.ID + "/" + name;
    sources.push_back(src.RelPath);
    made.push_back(std::move(n));
    return {};
  }
  // Copied, because n.ID is used below as the parent of the children.
  made.push_back(n);
  auto children = repo_->ListChildren(ctx, src.ID);
  if (!children) return kit::Fail(children.error());
  for (const KnowledgeNode& c : *children) {
    if (auto s = planCopy(ctx, n.ID, c.Name, c, made, sources); !s) return s;
  }
  return {};
}

// Copies one stored file to <dir_rel>/<name>, making that folder on the way. Nothing is removed on
// failure here; the new folder lies inside the caller's stage.
kit::Status Service::copyStored(const std::string& src_rel, const std::string& dir_rel, const std::string& name) {
  auto src_path = absPath(src_rel);
  if (!src_path) return kit::Fail(src_path.error());
  // The source is opened, and the copy made, beneath the knowledge folder:
  // a stored file swapped for a link that leads out of it is not read.
  auto in = internal::platform::OpenBeneath(rootDir_, src_rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!in) {
    if (kit::Is(in.error(), internal::platform::ErrEscapesRoot)) return kit::Fail("knowledge path escapes root");
    return kit::Fail(kit::LogWrap(in.error(), "open knowledge copy src {}", *src_path));
  }
  struct stat st {};
  // st starts as zeros, so if the stat call itself fails the error is EINVAL, as for other
  // non-regular files. A folder gives EISDIR.
  if (internal::platform::StatFD(in->get(), st) != 0 || !S_ISREG(st.st_mode)) {
    return kit::Fail(kit::LogWrap(PathError("open", *src_path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL),
                                  "open knowledge copy src {}", *src_path));
  }
  const std::string dir = rootDir_ + "/" + dir_rel;
  if (auto made = internal::platform::MkdirBeneath(rootDir_, dir_rel, 0755); !made) {
    return kit::Fail(kit::LogWrap(made.error(), "mkdir knowledge copy {}", dir));
  }
  const std::string dst = dir + "/" + name;
  // O_EXCL makes the open fail if the file already exists, so a copy never writes into an existing
  // one. The descriptor is a plain int, so there must be no return between here and the close
  // below, which is why a failure is kept in a variable first.
  int out =
      internal::platform::OpenBeneathFD(rootDir_, dir_rel + "/" + name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (out < 0) return kit::Fail(kit::LogWrap(PathError("open", dst, errno), "create knowledge copy dst {}", dst));
  bool is_read = false;
  int err = internal::platform::CopyFD(in->get(), out, is_read);
  std::optional<kit::Error> failure;
  if (err != 0) {
    failure = is_read ? kit::LogWrap(kit::Error("read failed"), "write knowledge copy {}", dst)
                      : kit::LogWrap(PathError("write", dst, err), "write knowledge copy {}", dst);
  }
  // Some file systems report a failed write only at close, so its result counts. An earlier
  // failure is kept, being nearer to the cause.
  if (::close(out) != 0 && !failure) {
    failure = kit::LogWrap(PathError("close", dst, errno), "close knowledge copy {}", dst);
  }
  if (failure) return kit::Fail(*failure);
  return {};
}

// Takes back what storeStaged did and returns the error to report. The records go first: if they
// cannot be deleted, the moved files stay, because the remaining records still point at them, and
// the error tells of both failures. If only a folder cannot be removed, that is logged and the
// cause is returned alone.
kit::Error Service::undoStaged(const kit::Context& ctx, const std::vector<KnowledgeNode>& made,
                               const std::vector<std::string>& placed, const kit::Error& cause) {
  std::vector<std::string> ids;
  for (const KnowledgeNode& m : made) ids.push_back(m.ID);
  if (auto d = repo_->DeleteIDs(ctx, ids); !d) {
    kit::Log("remove the nodes of a failed knowledge addition: {}", d.error());
    return kit::Error(fmt::format("{} (remove added nodes: {})", cause.message(), d.error().message()), {cause});
  }
  for (const std::string& id : placed) {
    if (auto r = internal::platform::RemoveAllBeneath(rootDir_, id); !r) {
      kit::Log("remove a failed knowledge addition {}: {}", id, r.error());
    }
  }
  return cause;
}

// Finishes additions that stopped between storing the records and moving the files. If a stage
// holds n1 with a file record and n2 without one, n1 is moved to the root, n2 goes with the stage,
// and the result is 1. Each stage found is taken for a leftover, so this must not run while
// AddFolder or Copy is at work.
kit::Result<int> Service::RepairCopies(const kit::Context& ctx) {
  auto names = internal::platform::NamesIn(rootDir_);
  if (!names) return kit::Fail(kit::LogWrap(names.error(), "list knowledge folder {}", rootDir_));
  int placed = 0;
  for (const std::string& stage : *names) {
    if (!internal::platform::IsStageName(stage)) continue;
    auto ids = internal::platform::NamesIn(rootDir_ + "/" + stage);
    if (!ids) {
      kit::Log("list knowledge stage {}: {}", stage, ids.error());
      // A stage that cannot be listed is left as it is, and the others are still handled.
      continue;
    }
    for (const std::string& id : *ids) {
      auto node = repo_->Get(ctx, id);
      if (!node) {
        if (kit::Is(node.error(), store::ErrKnowledgeNodeNotFound)) continue;  // never stored: it goes with the stage
        // Any other repository error says nothing about whether the record exists, so the work
        // stops before this stage is removed and a later run can try again.
        return kit::Fail(node.error());
      }
      if (node->Kind != "file") continue;
      if (int err = renameStored(stage + "/" + id, id); err != 0) {
        kit::Log("place knowledge file {}: {}", id, PathError("rename", stage + "/" + id, err));
        continue;
      }
      ++placed;
    }
    if (auto r = internal::platform::RemoveAllBeneath(rootDir_, stage); !r) {
      kit::Log("remove knowledge stage {}: {}", stage, r.error());
    }
  }
  if (placed > 0) kit::Log("knowledge: {} files of an addition cut short were put in place", placed);
  return placed;
}

}  // namespace app::knowledge
