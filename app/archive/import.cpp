// Importing picked files and folders, and storing uploaded files.
#include "app/archive/imports.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "app/archive/paths.h"
#include "app/store/errors.h"
#include "harness/workspace/fsutil.h"
#include "internal/platform/beneath.h"
#include "internal/platform/staging.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::archive {

using internal::platform::PathError;

namespace {

// One checked source of ImportFiles: src is its absolute path, rel its new place below the
// workspace root, and dst that same place as an absolute path.
struct importPlan {
  std::string src;
  std::string dst;
  std::string rel;
};

// Stores an upload as the new file rel beneath the real root (dst names it
// in messages).
kit::Status importWriteUpload(const std::string& real_root, const std::string& rel, const std::string& dst,
                              std::istream* body) {
  if (body == nullptr) return kit::Fail("ingest file body is required");
  // O_EXCL makes the open fail when the name is taken, so an upload never overwrites a file, and
  // O_NOFOLLOW refuses a link in the last place. It also means that the clean-up below removes
  // only what this call created.
  int fd = internal::platform::OpenBeneathFD(real_root, rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  // EXDEV is read as a path that leads out of the root and gets its own message. It must be tested
  // before the general case, which would report it as a plain open error.
  if (fd < 0 && errno == EXDEV) return kit::Fail(escapesError(rel));
  if (fd < 0) return kit::Fail(kit::LogWrap(PathError("open", dst, errno), "create ingest dest {}", dst));
  std::optional<kit::Error> failure;
  filetree::StreamCopy copied = filetree::CopyStream(fd, *body);
  if (copied.write_errno != 0) {
    failure = kit::LogWrap(PathError("write", dst, copied.write_errno), "write ingest dest {}", dst);
  }
  // A failed read of the upload takes the place of a write error noted just before.
  if (copied.read_failed) failure = kit::LogWrap(kit::Error("read upload body failed"), "write ingest dest {}", dst);
  // Closing can be the first point at which a file system reports a delayed write error, so it
  // counts as a failure too. An earlier failure is kept, as it is nearer the cause.
  if (::close(fd) != 0) {
    kit::Error e = kit::LogWrap(PathError("close", dst, errno), "close ingest dest {}", dst);
    if (!failure) failure = e;
  }
  if (failure) {
    // The partial file goes, and one that is already missing is fine. A failed removal is only
    // logged, so that the caller still gets the error that spoiled the upload.
    if (int err = internal::platform::UnlinkBeneathFD(real_root, rel); err != 0 && err != ENOENT) {
      kit::Log("remove incomplete ingest {}: {}", dst, PathError("remove", dst, err));
    }
    return kit::Fail(*failure);
  }
  return {};
}

}  // namespace

// Makes the row for a file that already lies at rel, so copying must come first. The metadata
// comes from Lstat, which does not follow links: a link is recorded as itself, even when it points
// to a folder. The entry is read back after the insert, so the caller gets it as stored.
kit::Result<ArchiveEntry> Imports::registerImportedFile(const kit::Context& ctx, const std::string& root,
                                                        const std::string& rel) {
  std::string abs = absOf(root, rel);
  struct stat st;
  if (internal::platform::Lstat(abs, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("lstat", abs, errno), "stat archive import {}", abs));
  }
  if (S_ISDIR(st.st_mode)) return kit::Failf("archive import path is a directory: {}", rel);
  // The rows of the folders above are seen to before the file's own row, which names its parent.
  if (auto s = core_->ensureParentDirs(ctx, root, parentRel(rel)); !s) return kit::Fail(s.error());
  ArchiveEntry e = core_->newEntry(rel, parentRel(rel), baseRel(rel), false, st);
  if (auto s = repo_->CreateEntry(ctx, e); !s) return kit::Fail(s.error());
  return repo_->GetEntry(ctx, e.ID);
}

// The counterpart for folders. It does not see to parent rows; ImportFolder calls it in the order
// of its walk, where a folder comes before whatever it holds.
kit::Result<ArchiveEntry> Imports::registerImportedDir(const kit::Context& ctx, const std::string& root,
                                                       const std::string& rel) {
  std::string abs = absOf(root, rel);
  struct stat st;
  if (internal::platform::Lstat(abs, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("lstat", abs, errno), "stat archive import dir {}", abs));
  }
  if (!S_ISDIR(st.st_mode)) return kit::Failf("archive import path is not a directory: {}", rel);
  ArchiveEntry e = core_->newEntry(rel, parentRel(rel), baseRel(rel), true, st);
  if (auto s = repo_->CreateEntry(ctx, e); !s) return kit::Fail(s.error());
  return repo_->GetEntry(ctx, e.ID);
}

kit::Result<ImportResult> Imports::PickAndImportFiles(const kit::Context& ctx, std::string_view dest_dir) {
  auto picked = core_->files->Pick();
  if (!picked) return kit::Fail(kit::LogWrap(picked.error(), "pick archive files"));
  // Closing the picker without a choice is a success with the cancelled flag set and no entries,
  // not an error.
  if (picked->Cancelled) return ImportResult{true, {}};
  auto entries = ImportFiles(ctx, dest_dir, picked->Paths);
  if (!entries) return kit::Fail(entries.error());
  return ImportResult{false, std::move(*entries)};
}

kit::Result<ImportResult> Imports::PickAndImportFolder(const kit::Context& ctx, std::string_view dest_dir) {
  auto picked = core_->picker->Pick();
  if (!picked) return kit::Fail(kit::LogWrap(picked.error(), "pick archive folder"));
  if (picked->Cancelled) return ImportResult{true, {}};
  auto entries = ImportFolder(ctx, dest_dir, picked->Path);
  if (!entries) return kit::Fail(entries.error());
  return ImportResult{false, std::move(*entries)};
}

// Goes over the list three times: the sources and their places on disk are checked, then the rows,
// and only then is anything copied. A bad path at the end of the list is thus refused before the
// first file is written.
kit::Result<std::vector<ArchiveEntry>> Imports::ImportFiles(const kit::Context& ctx, std::string_view dest_dir,
                                                            const std::vector<std::string>& paths) {
  if (paths.empty()) return kit::Fail("import files are required");
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  const std::string& root = ws->RootPath;
  // Held shared until the return, so imports and uploads can run side by side while a holder of
  // the exclusive lock is kept out from the resolving of the destination to the last row.
  kit::ReaderLock guard(core_->ops_mu);
  auto dest = core_->resolveImportDest(ctx, root, dest_dir);
  if (!dest) return kit::Fail(dest.error());
  std::vector<importPlan> plan;
  std::map<std::string, std::string> by_rel;
  for (const std::string& raw : paths) {
    std::string trimmed(kit::TrimSpace(raw));
    if (trimmed.empty()) return kit::Fail("import source path is required");
    auto abs = harness::workspace::AbsPath(trimmed);
    if (!abs) return kit::Fail(kit::LogWrap(abs.error(), "archive import abs {}", trimmed));
    struct stat st;
    // Stat follows links, so a link to a folder is refused below just like a folder.
    if (internal::platform::Stat(*abs, st) != 0) {
      return kit::Fail(kit::LogWrap(PathError("stat", *abs, errno), "stat archive import source {}", *abs));
    }
    if (S_ISDIR(st.st_mode)) return kit::Failf("import source is a directory: {}", *abs);
    std::string name = kit::BaseName(*abs);
    if (skipName(name)) return kit::Failf("archive path is not allowed: {}", name);
    std::string rel = joinRel(*dest, name);
    if (auto s = assertAllowedRel(rel); !s) return kit::Fail(s.error());
    // Sources from different folders can share a name: /a/x.txt and /b/x.txt would both become
    // x.txt in the destination. Neither is on disk there yet, so the free-place check below could
    // not see the clash.
    if (auto it = by_rel.find(rel); it != by_rel.end()) {
      return kit::Failf("cannot import {} and {} to the same path {}", it->second, *abs, rel);
    }
    by_rel.emplace(rel, *abs);
    std::string dst = absOf(root, rel);
    if (auto s = requireFreeDest(dst, rel, "stat archive import dest"); !s) return kit::Fail(s.error());
    plan.push_back(importPlan{*abs, dst, rel});
  }
  // A free place on disk says nothing about the rows, so the repository is asked as well. Only the
  // not-found error means free; any other error ends the import, since the answer is then unknown.
  for (const importPlan& p : plan) {
    auto row = repo_->GetEntryByRelPath(ctx, p.rel);
    if (row) return kit::Fail(wrapDetail(store::ErrArchiveEntryExists, p.rel));
    if (!row.error().Is(store::ErrArchiveEntryNotFound)) return kit::Fail(row.error());
  }
  std::vector<ArchiveEntry> out;
  for (const importPlan& p : plan) {
    if (auto s = copyInto(p.src, root, p.rel); !s) return kit::Fail(s.error());
    core_->touch(p.rel, Core::Touch::kSelf);
    auto e = registerImportedFile(ctx, root, p.rel);
    if (!e) return kit::Fail(e.error());
    out.push_back(*e);
  }
  // Queued once for the whole batch, after every row has been made.
  core_->enqueueUpsert(root, out);
  return out;
}

// Copies a whole tree: the source and the destination are checked, the copy is built under a stage
// name, one commit puts it in place, and then each item gets its row. The list named tree carries
// the items from the copying to the registering.
kit::Result<std::vector<ArchiveEntry>> Imports::ImportFolder(const kit::Context& ctx, std::string_view dest_dir,
                                                             std::string_view raw) {
  std::string trimmed(kit::TrimSpace(raw));
  if (trimmed.empty()) return kit::Fail("import folder path is required");
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  const std::string& root = ws->RootPath;
  kit::ReaderLock guard(core_->ops_mu);
  auto dest = core_->resolveImportDest(ctx, root, dest_dir);
  if (!dest) return kit::Fail(dest.error());
  auto src = harness::workspace::AbsPath(trimmed);
  if (!src) return kit::Fail(kit::LogWrap(src.error(), "archive import folder abs {}", trimmed));
  struct stat st;
  if (internal::platform::Stat(*src, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("stat", *src, errno), "stat archive import folder {}", *src));
  }
  if (!S_ISDIR(st.st_mode)) return kit::Failf("import source is not a directory: {}", *src);
  // The source folder gives the new top folder its name: /data/photos imported into docs becomes
  // docs/photos.
  auto name = validateEntryName(kit::BaseName(*src));
  if (!name) return kit::Fail(name.error());
  std::string top_rel = joinRel(*dest, *name);
  if (auto s = assertAllowedRel(top_rel); !s) return kit::Fail(s.error());
  auto row = repo_->GetEntryByRelPath(ctx, top_rel);
  if (row) return kit::Fail(wrapDetail(store::ErrArchiveEntryExists, top_rel));
  if (!row.error().Is(store::ErrArchiveEntryNotFound)) return kit::Fail(row.error());
  auto top_abs = absInsideRoot(root, top_rel);
  if (!top_abs) return kit::Fail(top_abs.error());
  if (auto s = requireFreeDest(*top_abs, top_rel, "stat archive import folder dest"); !s) return kit::Fail(s.error());
  // The import's own output, when the source holds the destination, is
  // never walked into: the real path of the new top folder is skipped.
  std::string real_src = *src;
  // The walk starts from the real path, so that its child paths can be compared as plain strings
  // with real_top. If the real path cannot be found, the absolute one serves.
  if (auto r = internal::platform::RealPath(*src)) real_src = *r;
  auto rr = realRoot(root);
  if (!rr) return kit::Fail(rr.error());
  const std::string real_root = *rr;
  std::string real_top = absOf(real_root, top_rel);
  // The folder is built under a stage name beside its place, which walks
  // and listings skip, and shown whole by one rename before its rows are
  // made: a kill midway leaves only the stage, which the next start
  // removes.
  auto stage = internal::platform::Stage::Begin(core_->stages, real_root, top_rel);
  if (!stage) return kit::Fail(kit::LogWrap(stage.error(), "stage import folder {}", *top_abs));
  // One copied item; the flag later chooses between registering a folder and a file.
  struct made {
    bool dir;
    std::string rel;  // below the top folder; "" for the top
  };
  // Parents come before their contents. A source with a folder a, holding x.txt, and a file b.txt
  // gives "", "a", "a/x.txt", "b.txt".
  std::vector<made> tree;
  // Copies one source folder and calls itself for those inside it. Each item has two places:
  // lib_rel is where it will be after the commit and is used for checks and messages, staged_rel
  // is where it is written now. With docs/photos as the top and 2020 as rel_in, lib_rel is
  // docs/photos/2020.
  std::function<kit::Status(const std::string&, const std::string&)> walk = [&](const std::string& dir_abs,
                                                                                  const std::string& rel_in) -> kit::Status {
    std::string lib_rel = rel_in.empty() ? top_rel : top_rel + "/" + rel_in;
    std::string staged_rel = rel_in.empty() ? stage->Rel() : stage->Rel() + "/" + rel_in;
    if (auto s = assertAllowedRel(lib_rel); !s) return s;
    auto target = absInsideRoot(root, lib_rel);
    if (!target) return kit::Fail(target.error());
    // The folder is made before its source is listed, so an empty folder is copied too and
    // children always find their parent.
    if (auto made = internal::platform::MkdirBeneath(real_root, staged_rel, 0755); !made) {
      return kit::Fail(kit::LogWrap(beneathError(made.error(), lib_rel), "mkdir import folder {}", *target));
    }
    tree.push_back({true, rel_in});
    auto listed = core_->disk->ListPath(dir_abs);
    if (!listed) return kit::Fail(kit::LogWrap(listed.error(), "walk import folder {}", dir_abs));
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e.name);
    // Sorting makes the order of copies, rows and returned entries independent of the order of the
    // listing.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      // Such names are passed over in silence here, while ImportFiles refuses a file that was
      // picked under one.
      if (skipName(n)) continue;
      std::string child_abs = absOf(dir_abs, n);
      std::string child_rel = rel_in.empty() ? n : rel_in + "/" + n;
      struct stat cs;
      // Lstat does not follow links, so a link to a folder is not walked into and cannot lead the
      // walk round in a circle.
      if (internal::platform::Lstat(child_abs, cs) != 0) {
        return kit::Fail(kit::LogWrap(PathError("lstat", child_abs, errno), "walk import folder {}", child_abs));
      }
      if (S_ISDIR(cs.st_mode)) {
        if (!real_top.empty() && child_abs == real_top) continue;
        if (auto s = walk(child_abs, child_rel); !s) return s;
        continue;
      }
      // The rules are checked on the path that the file will have after the commit, not on its
      // stage path.
      std::string file_rel = top_rel + "/" + child_rel;
      if (auto s = assertAllowedRel(file_rel); !s) return s;
      auto file_abs = absInsideRoot(root, file_rel);
      if (!file_abs) return kit::Fail(file_abs.error());
      if (auto s = copyInto(child_abs, real_root, stage->Rel() + "/" + child_rel); !s) return s;
      tree.push_back({false, child_rel});
    }
    return {};
  };
  if (auto s = walk(real_src, ""); !s) return kit::Fail(s.error());
  // This must come before the rows, because registering looks each item up at its final path.
  if (auto s = stage->Commit(); !s) return kit::Fail(kit::LogWrap(s.error(), "place import folder {}", *top_abs));
  core_->touch(top_rel, Core::Touch::kTree);
  // The rows follow the files; a kill between them leaves a whole folder
  // that the next scan lists.
  std::vector<ArchiveEntry> out, new_files;
  for (const made& m : tree) {
    std::string lib_rel = m.rel.empty() ? top_rel : top_rel + "/" + m.rel;
    auto e = m.dir ? registerImportedDir(ctx, root, lib_rel) : registerImportedFile(ctx, root, lib_rel);
    if (!e) {
      // The folder is already in its final place, so a failed row is undone by hand: first the
      // files, then the rows made so far. Trouble in either step is only logged, and the caller
      // gets the error that stopped the registering.
      if (auto r = internal::platform::RemoveAllBeneath(real_root, top_rel); !r) {
        kit::Log("remove incomplete import folder {}: {}", *top_abs, r.error());
      }
      if (auto d = repo_->DeleteTree(ctx, top_rel); !d) kit::Log("remove import folder rows {}: {}", top_rel, d.error());
      return kit::Fail(e.error());
    }
    out.push_back(*e);
    // Folders are returned to the caller, but only files are queued.
    if (!m.dir) new_files.push_back(*e);
  }
  core_->enqueueUpsert(root, new_files);
  return out;
}

// Stores uploads one at a time, each named, written and registered before the next begins. Where
// the imports refuse a taken place, this asks availableChildRel which path to use.
kit::Result<std::vector<ArchiveEntry>> Imports::IngestFiles(const kit::Context& ctx, std::string_view dest_dir,
                                                            const std::vector<Upload>& uploads) {
  if (uploads.empty()) return kit::Fail("ingest files are required");
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  const std::string& root = ws->RootPath;
  kit::ReaderLock guard(core_->ops_mu);
  auto dest = core_->resolveImportDest(ctx, root, dest_dir);
  if (!dest) return kit::Fail(dest.error());
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  std::vector<ArchiveEntry> out;
  for (const Upload& up : uploads) {
    std::string name(kit::TrimSpace(up.Name));
    // The name may come with a path from another system, and only its last part is kept:
    // "C:\docs\a.txt" becomes "C:/docs/a.txt" and then "a.txt". Trailing slashes go first, as
    // "photos/" would otherwise leave nothing.
    std::replace(name.begin(), name.end(), '\\', '/');
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    // A name of blanks or slashes alone ends up empty and goes on as a dot, so availableChildRel
    // is never given an empty one.
    if (name.empty()) name = ".";
    auto rel = core_->availableChildRel(ctx, root, *dest, name);
    if (!rel) return kit::Fail(rel.error());
    auto abs = absInsideRoot(root, *rel);
    if (!abs) return kit::Fail(abs.error());
    // The parent is checked against the same real root beneath which the file is then opened.
    if (auto s = checkBeneath(*real, *rel, Beneath::kParent); !s) return kit::Fail(s.error());
    if (auto s = importWriteUpload(*real, *rel, *abs, up.Body); !s) return kit::Fail(s.error());
    core_->touch(*rel, Core::Touch::kSelf);
    auto e = registerImportedFile(ctx, root, *rel);
    // An upload that gets no row is taken off the disk again. The removal's own failure is logged
    // and does not hide the first error.
    if (!e) {
      if (int err = internal::platform::UnlinkBeneathFD(*real, *rel); err != 0 && err != ENOENT) {
        kit::Log("remove incomplete ingest {}: {}", *abs, PathError("remove", *abs, err));
      }
      return kit::Fail(e.error());
    }
    out.push_back(*e);
  }
  core_->enqueueUpsert(root, out);
  return out;
}

}  // namespace app::archive
