// Creating files, making folders and copying entries.
#include "app/archive/changes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "app/archive/paths.h"
#include "internal/platform/staging.h"
#include "app/store/errors.h"
#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/text.h"

namespace app::archive {

using internal::platform::PathError;

namespace {

// rel with the prefix old replaced by repl (only at a segment boundary).
std::string rewriteRelPrefix(const std::string& rel, const std::string& old, const std::string& repl) {
  if (rel == old) return repl;
  // The slash test keeps siblings apart: with old "a/b", "a/b/c" becomes repl + "/c", while "a/bc"
  // comes back unchanged.
  if (rel.size() > old.size() && rel.compare(0, old.size(), old) == 0 && rel[old.size()] == '/') {
    return repl + rel.substr(old.size());
  }
  return rel;
}

// Writes a new file rel beneath the real root (abs names it in messages).
kit::Status createWriteFile(const std::string& real_root, const std::string& rel, const std::string& abs,
                            std::string_view content) {
  // O_EXCL makes the open itself the last word on whether the name is free: a file that appeared
  // after the caller's check fails the open and is not overwritten. O_NOFOLLOW refuses a link in
  // the last segment.
  int fd = internal::platform::OpenBeneathFD(real_root, rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  // EXDEV is how the open reports a path that would leave the real root. It gets its own error
  // here, before the general case names it as a plain open failure.
  if (fd < 0 && errno == EXDEV) return kit::Fail(escapesError(rel));
  if (fd < 0) return kit::Fail(PathError("open", abs, errno));
  int err = internal::platform::WriteAll(fd, content);
  // The descriptor is closed even after a failed write, and the first error wins. A failing close
  // counts as a write error, since some file systems report lost data only then.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return kit::Fail(PathError("write", abs, err));
  return {};
}

// Removes the empty folder rel beneath the real root (abs names it).
void createRemoveDir(const std::string& real_root, const std::string& rel, const std::string& abs,
                     std::string_view what) {
  // A folder already gone counts as removed. Other failures are only logged, because the callers
  // are already returning the error that led here.
  if (int err = internal::platform::UnlinkBeneathFD(real_root, rel, true); err != 0 && err != ENOENT) {
    kit::Log("{} {}: {}", what, abs, PathError("remove", abs, err));
  }
}

}  // namespace

// Works from the disk towards the rows: check the path, make the folders, write the file, store
// the row, then add the tags. The index and the hub hear of the file last, once its row is
// complete.
kit::Result<ArchiveEntry> Changes::Create(const kit::Context& ctx, std::string_view path, std::string_view content,
                                          const MetaInput& meta) {
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  auto rel = normalizeRel(path);
  if (!rel) return kit::Fail(rel.error());
  // An empty relative path stands for the library root, which cannot be a file.
  if (rel->empty()) return kit::Fail("archive path is required");
  if (auto s = assertAllowedRel(*rel); !s) return kit::Fail(s.error());
  const std::string& root = ws->RootPath;
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  // The file does not exist yet, so the check covers the folders that lead to it.
  if (auto s = checkBeneath(*real, *rel, Beneath::kParent); !s) return kit::Fail(s.error());
  // Held until the return, so a scan, which takes this lock alone to replace its snapshot, cannot
  // do so between the file and its row. Other operations share it, so two creations may still run
  // side by side.
  kit::ReaderLock guard(core_->ops_mu);
  std::string abs = absOf(root, *rel);
  // With true, a path such as "a/b.txt" passes here even if "a" is a file; the making of the
  // parent folders below has to deal with it.
  if (auto s = requireFreeDest(abs, *rel, "stat archive create", true); !s) return kit::Fail(s.error());
  // Here the lookup is meant to fail: a row found means the path is taken even though the disk has
  // nothing there, and only "not found" lets the creation go on.
  auto row = repo_->GetEntryByRelPath(ctx, *rel);
  if (row) return kit::Fail(wrapDetail(store::ErrArchiveEntryExists, *rel));
  if (!row.error().Is(store::ErrArchiveEntryNotFound)) return kit::Fail(row.error());
  std::string parent = parentRel(*rel);
  std::string parent_abs = absOf(root, parent);
  if (auto s = internal::platform::MkdirAllBeneath(*real, parent, 0755); !s) {
    return kit::Fail(kit::LogWrap(beneathError(s.error(), parent), "mkdir archive parent {}", parent_abs));
  }
  // Must follow the mkdir, because it stats each folder before it stores a missing row for it.
  if (auto s = core_->ensureParentDirs(ctx, root, parent); !s) return kit::Fail(s.error());
  if (auto s = createWriteFile(*real, *rel, abs, content); !s) {
    return kit::Fail(kit::LogWrap(s.error(), "write archive file {}", abs));
  }
  // Noted as soon as the file is on disk and before its row is stored, so a running scan looks at
  // the path again even if a later step fails.
  core_->touch(*rel, Core::Touch::kSelf);
  struct stat st;
  if (internal::platform::Lstat(abs, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("lstat", abs, errno), "stat archive file {}", abs));
  }
  ArchiveEntry e = core_->newEntry(*rel, parent, baseRel(*rel), false, st);
  e.Summary = std::string(kit::TrimSpace(meta.Summary));
  // The row has to exist before updateMeta, which loads it by id, resolves the tag names and
  // returns the entry with both summary and tags.
  if (auto s = repo_->CreateEntry(ctx, e); !s) return kit::Fail(s.error());
  auto updated = core_->updateMeta(ctx, e.ID, meta);
  if (!updated) return kit::Fail(updated.error());
  core_->enqueueUpsert(root, {*updated});
  core_->publish("created", updated->ID);
  return *updated;
}

// A taken name is no error here, unlike in Create: availableFolderRel moves on to "name (2)".
// Nothing is sent to the content index, which takes no folders.
kit::Result<ArchiveEntry> Changes::Mkdir(const kit::Context& ctx, std::string_view dest_dir, std::string_view raw) {
  auto name = validateEntryName(raw);
  if (!name) return kit::Fail(name.error());
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  const std::string& root = ws->RootPath;
  kit::ReaderLock guard(core_->ops_mu);
  auto dest = core_->resolveImportDest(ctx, root, dest_dir);
  if (!dest) return kit::Fail(dest.error());
  auto rel = core_->availableFolderRel(ctx, root, *dest, *name);
  if (!rel) return kit::Fail(rel.error());
  auto abs = absInsideRoot(root, *rel);
  if (!abs) return kit::Fail(abs.error());
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  if (auto made = internal::platform::MkdirBeneath(*real, *rel, 0755); !made) {
    return kit::Fail(kit::LogWrap(beneathError(made.error(), *rel), "mkdir archive {}", *abs));
  }
  core_->touch(*rel, Core::Touch::kSelf);
  struct stat st;
  if (internal::platform::Lstat(*abs, st) != 0) {
    // The error is built before the clean-up, whose own system calls could overwrite errno.
    kit::Error e = kit::LogWrap(PathError("lstat", *abs, errno), "stat archive mkdir {}", *abs);
    createRemoveDir(*real, *rel, *abs, "remove incomplete archive mkdir");
    return kit::Fail(e);
  }
  if (!S_ISDIR(st.st_mode)) {
    createRemoveDir(*real, *rel, *abs, "remove incomplete archive mkdir");
    return kit::Failf("archive mkdir path is not a directory: {}", *rel);
  }
  ArchiveEntry e = core_->newEntry(*rel, *dest, baseRel(*rel), true, st);
  if (auto s = repo_->CreateEntry(ctx, e); !s) {
    // A folder without a row is taken back, so a failed call does not leave it on disk alone.
    createRemoveDir(*real, *rel, *abs, "remove incomplete archive mkdir");
    return kit::Fail(s.error());
  }
  return repo_->GetEntry(ctx, e.ID);
}

// Copies one file or a whole folder into dest_dir under a free name. Folders go through
// copyDirectory, which undoes its own work on failure; a single file is copied, registered and, if
// that fails, removed right here.
kit::Result<ArchiveEntry> Changes::Copy(const kit::Context& ctx, std::string_view raw_id, std::string_view dest_dir) {
  std::string id(kit::TrimSpace(raw_id));
  if (id.empty()) return kit::Fail("archive entry id is required");
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  const std::string& root = ws->RootPath;
  auto src = repo_->GetEntry(ctx, id);
  if (!src) return kit::Fail(src.error());
  kit::ReaderLock guard(core_->ops_mu);
  auto dest = core_->resolveImportDest(ctx, root, dest_dir);
  if (!dest) return kit::Fail(dest.error());
  auto rel = core_->availableChildRel(ctx, root, *dest, src->Name);
  if (!rel) return kit::Fail(rel.error());
  auto src_abs = absInsideRoot(root, src->RelPath);
  if (!src_abs) return kit::Fail(src_abs.error());
  auto copy_abs = absInsideRoot(root, *rel);
  if (!copy_abs) return kit::Fail(copy_abs.error());
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  // The source is about to be read, so its whole path is checked, last segment included.
  if (auto s = checkBeneath(*real, src->RelPath, Beneath::kFull); !s) return kit::Fail(s.error());
  if (src->IsDir) {
    auto top = copyDirectory(ctx, root, *real, *rel, *src, *copy_abs);
    if (!top) return kit::Fail(top.error());
    // The rows are read back because the index needs the new ids, and copyDirectory returns only
    // the top entry.
    auto files = repo_->ListFileEntriesUnder(ctx, *rel);
    if (!files) return kit::Fail(kit::LogWrap(files.error(), "list archive files after copy {}", *rel));
    core_->enqueueUpsert(root, *files);
    return *top;
  }
  if (auto s = copyBeneath(*real, src->RelPath, *rel); !s) return kit::Fail(s.error());
  core_->touch(*rel, Core::Touch::kSelf);
  auto clone = core_->cloneEntry(ctx, *rel, *dest, baseRel(*rel), *src, false, *copy_abs);
  if (!clone) {
    // No row was returned for the copy, so the file goes too. A failed removal is logged, and the
    // caller still gets the cause from cloneEntry.
    if (int err = internal::platform::UnlinkBeneathFD(*real, *rel); err != 0 && err != ENOENT) {
      kit::Log("remove incomplete archive copy {}: {}", *copy_abs, PathError("remove", *copy_abs, err));
    }
    return kit::Fail(clone.error());
  }
  core_->enqueueUpsert(root, {*clone});
  return *clone;
}

// Copies what the rows list, not what lies on disk: a file the library has no row for is left out.
// The first pass fills the stage, the commit shows it, and the second pass stores the rows.
kit::Result<ArchiveEntry> Changes::copyDirectory(const kit::Context& ctx, const std::string& root,
                                                 const std::string& real_root, const std::string& copy_rel,
                                                 const ArchiveEntry& src, const std::string& copy_abs) {
  auto rows = repo_->ListEntriesUnder(ctx, src.RelPath);
  if (!rows) return kit::Fail(rows.error());
  // Fewer slashes come first, so "a" precedes "a/b" and "a/b" precedes "a/b/c.txt". Both passes
  // rely on it: a folder is made, and later registered, before what it holds.
  std::stable_sort(rows->begin(), rows->end(), [](const ArchiveEntry& a, const ArchiveEntry& b) {
    return std::count(a.RelPath.begin(), a.RelPath.end(), '/') < std::count(b.RelPath.begin(), b.RelPath.end(), '/');
  });
  // The copy is built under a stage name beside its place, which listings
  // skip, and shown whole by one rename: a kill midway leaves only the
  // stage, which the next start removes. Every folder and file is made, and
  // every source opened, beneath the real root: a link planted in the tree
  // is never followed out.
  auto stage = internal::platform::Stage::Begin(core_->stages, real_root, copy_rel);
  if (!stage) return kit::Fail(kit::LogWrap(stage.error(), "stage archive copy {}", copy_abs));
  if (auto s = internal::platform::MkdirBeneath(real_root, stage->Rel(), 0755); !s) {
    return kit::Fail(kit::LogWrap(beneathError(s.error(), copy_rel), "mkdir archive copy {}", copy_abs));
  }
  for (const ArchiveEntry& row : *rows) {
    // The row of the source folder itself is in the list; its counterpart is the stage, made
    // above.
    if (row.RelPath == src.RelPath) continue;
    // For source "a", row "a/b/c" is written to the stage's "b/c", while new_rel, the place it
    // will have after the commit, serves the messages.
    std::string staged_rel = rewriteRelPrefix(row.RelPath, src.RelPath, stage->Rel());
    std::string new_rel = rewriteRelPrefix(row.RelPath, src.RelPath, copy_rel);
    if (row.IsDir) {
      if (auto s = internal::platform::MkdirAllBeneath(real_root, staged_rel, 0755); !s) {
        return kit::Fail(kit::LogWrap(beneathError(s.error(), new_rel), "mkdir archive copy {}", absOf(root, new_rel)));
      }
    } else if (auto s = copyBeneath(real_root, row.RelPath, staged_rel); !s) {
      return kit::Fail(s.error());
    }
  }
  // Up to here no row exists and nothing shows at copy_rel, so failures simply return. Past this
  // point they must go through undo.
  if (auto s = stage->Commit(); !s) return kit::Fail(kit::LogWrap(s.error(), "place archive copy {}", copy_abs));
  // The rename brings in the whole subtree at once, so a scan has to look again at all of it, not
  // just the top folder.
  core_->touch(copy_rel, Core::Touch::kTree);
  // The rows follow the files; a kill between them leaves a whole copy
  // that the next scan lists.
  std::optional<ArchiveEntry> top;
  // Takes back the placed files and then the rows stored so far. Each step is tried even if the
  // other fails, and the caller gets the first cause, not a clean-up error.
  auto undo = [&](const kit::Error& cause) {
    if (auto r = internal::platform::RemoveAllBeneath(real_root, copy_rel); !r) {
      kit::Log("remove incomplete archive copy dir {}: {}", copy_abs, r.error());
    }
    if (auto d = repo_->DeleteTree(ctx, copy_rel); !d) kit::Log("remove archive copy rows {}: {}", copy_rel, d.error());
    return kit::Fail(cause);
  };
  for (const ArchiveEntry& row : *rows) {
    std::string new_rel = rewriteRelPrefix(row.RelPath, src.RelPath, copy_rel);
    bool is_top = row.RelPath == src.RelPath;
    // The top folder's parent lies outside the source, so the prefix rewrite would leave it alone.
    // Copying "x/a" to "y/a", the top's parent "x" must become "y", which parentRel gives; the
    // child "x/a/f" has parent "x/a", which the rewrite turns into "y/a".
    std::string new_parent = is_top ? parentRel(copy_rel) : rewriteRelPrefix(row.ParentPath, src.RelPath, copy_rel);
    auto clone = core_->cloneEntry(ctx, new_rel, new_parent, baseRel(new_rel), row, is_top || row.IsDir,
                                   absOf(root, new_rel));
    if (!clone) return undo(clone.error());
    if (is_top) top = *clone;
  }
  // Reached when the list held no row for the source folder itself; the copy is then removed and
  // not reported as done.
  if (!top) return undo(kit::Errorf("copied archive directory is missing: {}", copy_rel));
  return *top;
}

}  // namespace app::archive
