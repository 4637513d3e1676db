// Moving and renaming entries: the disk rename first, then one transaction
// over the rows, the disk rename undone when the rows cannot follow.
#include "app/archive/changes.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "app/archive/paths.h"
#include "app/store/errors.h"
#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/text.h"

namespace app::archive {

using internal::platform::PathError;

namespace {

using internal::platform::RenameMode;

// Both paths go into the one path argument with a space between, so the message names the source
// and the destination.
kit::Error moveRenameError(const std::string& from, const std::string& to, int err) {
  return PathError("rename", from + " " + to, err);
}

// One end of a move: its library path and its path on disk for messages.
struct moveEnd {
  // rel is what the rename works from, beneath the real root. abs is spelled under the workspace
  // root as configured, and moveArchivePath also stats and compares it.
  std::string rel, abs;
};

// Renames beneath the real root: both parents are opened beneath it, so a
// parent swapped for a link that leads out moves nothing outside. 0 or the
// errno; an escape gives EXDEV and names its end in escaped.
int moveBeneath(const std::string& real_root, const moveEnd& from, const moveEnd& to, RenameMode mode,
                std::string* escaped) {
  // Stays kNone unless the rename blames one end, and then escaped is left untouched. Callers take
  // a non-empty string as the sign of an escape, so they must pass in an empty one.
  internal::platform::RenameEnd end = internal::platform::RenameEnd::kNone;
  int err = internal::platform::RenameBeneathFD(real_root, from.rel, to.rel, mode, &end);
  if (end != internal::platform::RenameEnd::kNone) {
    *escaped = end == internal::platform::RenameEnd::kFrom ? from.rel : to.rel;
  }
  return err;
}

// Renames without replacing anything; EEXIST becomes the taken-path error.
kit::Status moveNoReplace(const std::string& real_root, const moveEnd& src, const moveEnd& dst) {
  std::string escaped;
  int err = moveBeneath(real_root, src, dst, RenameMode::kNoReplace, &escaped);
  if (err == 0) return {};
  // Tested before the errno: an escape comes back as EXDEV, which a rename between two mounts can
  // also give, and only the named end tells them apart.
  if (!escaped.empty()) return kit::Fail(escapesError(escaped));
  // A rename onto a folder that holds something may report ENOTEMPTY instead of EEXIST; both mean
  // that the destination is taken.
  if (err == EEXIST || err == ENOTEMPTY) return kit::Fail(wrapDetail(store::ErrArchiveEntryExists, dst.abs));
  return kit::Fail(kit::LogWrap(moveRenameError(src.abs, dst.abs, err), "rename archive {} -> {}", src.abs, dst.abs));
}

}  // namespace

// Handles three cases in turn: equal paths, a change of letter case on one item, and a plain
// rename that replaces nothing. relocate also calls it with the ends swapped to undo a move, so
// the undo follows the same rules.
kit::Status Changes::moveArchivePath(const std::string& root, const std::string& real_root, const std::string& src_rel,
                                     const std::string& dst_rel) {
  // When the lexical check refuses a path, the plain join stands in, so there is still a name to
  // stat and to print. The rename itself goes by rel beneath real_root.
  const moveEnd from{src_rel, absInsideRoot(root, src_rel).value_or(absOf(root, src_rel))};
  const moveEnd to{dst_rel, absInsideRoot(root, dst_rel).value_or(absOf(root, dst_rel))};
  const std::string& src = from.abs;
  const std::string& dst = to.abs;
  if (src == dst) return {};
  struct stat ss, ds;
  bool dst_exists = internal::platform::Lstat(dst, ds) == 0;
  // Only ENOENT shows that the name is free. After any other failure the state of the destination
  // is unknown, so nothing is moved. errno must be read before another call can change it.
  if (!dst_exists && errno != ENOENT) {
    return kit::Fail(kit::LogWrap(PathError("lstat", dst, errno), "stat archive rename dest {}", dst));
  }
  // A change of letter case on a mount that ignores case: both names lead
  // to the one item, so it goes through a temporary name. Anywhere else an
  // existing destination is another item and is never replaced.
  if (dst_exists && samePathFold(src, dst) && internal::platform::Lstat(src, ss) == 0 && ss.st_dev == ds.st_dev &&
      ss.st_ino == ds.st_ino) {
    // The suffix is added to the whole path, so the temporary name stays in the source's folder:
    // "docs/A.md" becomes "docs/A.md.renaming-" and eight characters of a new id.
    const std::string suffix = ".renaming-" + kit::NewID().substr(0, 8);
    const moveEnd temp{src_rel + suffix, src + suffix};
    const std::string& tmp = temp.abs;
    std::string escaped;
    // Nothing has changed if this step fails, so there is nothing to roll back.
    if (int err = moveBeneath(real_root, from, temp, RenameMode::kNoReplace, &escaped); err != 0) {
      if (!escaped.empty()) return kit::Fail(escapesError(escaped));
      return kit::Fail(kit::LogWrap(moveRenameError(src, tmp, err), "rename archive temp {} -> {}", src, tmp));
    }
    int err = moveBeneath(real_root, temp, to, RenameMode::kReplace, &escaped);
    if (err == 0) return {};
    // Built before the rollback, which is handed the same escaped string and may overwrite it.
    kit::Error first = escaped.empty() ? moveRenameError(tmp, dst, err) : escapesError(escaped);
    // Does not replace, so an item that has meanwhile taken the old name survives. If this fails
    // too, the item stays under its temporary name, and the error carries both messages with the
    // first failure as its cause.
    if (int back = moveBeneath(real_root, temp, from, RenameMode::kNoReplace, &escaped); back != 0) {
      kit::Error second = moveRenameError(tmp, src, back);
      kit::Log("rollback archive temp {} -> {}: {}", tmp, src, second);
      return kit::Fail(kit::Error(
          fmt::format("rename archive {} -> {}: {} (rollback: {})", tmp, dst, first.message(), second.message()),
          {first}));
    }
    return kit::Fail(kit::LogWrap(first, "rename archive {} -> {}", tmp, dst));
  }
  if (dst_exists) return kit::Fail(wrapDetail(store::ErrArchiveEntryExists, dst));
  return moveNoReplace(real_root, from, to);
}

// Shared end of Move and Rename, both of which hold ops_mu while it runs. Everything that can be
// refused is checked before the disk changes; after that, a failure up to and including the row
// update tries to put the disk back.
kit::Result<ArchiveEntry> Changes::relocate(const kit::Context& ctx, const ArchiveWorkspace& ws,
                                            const ArchiveEntry& entry, const std::string& new_rel) {
  // "move" or "rename" in the messages.
  const bool is_move = parentRel(new_rel) != entry.ParentPath;
  const char* word = is_move ? "move" : "rename";
  if (auto s = assertAllowedRel(new_rel); !s) return kit::Fail(s.error());
  // Here the lookup has to fail: a row found means the path is taken, and only "not found" lets
  // the move go on. Any other error says nothing about the path and is returned.
  auto row = repo_->GetEntryByRelPath(ctx, new_rel);
  if (row) return kit::Fail(wrapDetail(store::ErrArchiveEntryExists, new_rel));
  if (!row.error().Is(store::ErrArchiveEntryNotFound)) return kit::Fail(row.error());
  const std::string& root = ws.RootPath;
  auto src = absInsideRoot(root, entry.RelPath);
  if (!src) return kit::Fail(src.error());
  auto dst = absInsideRoot(root, new_rel);
  if (!dst) return kit::Fail(dst.error());
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  // kParent leaves the last element unfollowed, so an entry that is itself a link can be moved as
  // a link. moveBeneath opens the parents beneath the root again, since the folders may change
  // after this check.
  if (auto s = checkBeneath(*real, entry.RelPath, Beneath::kParent); !s) return kit::Fail(s.error());
  if (auto s = checkBeneath(*real, new_rel, Beneath::kParent); !s) return kit::Fail(s.error());
  struct stat st;
  if (internal::platform::Lstat(*src, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("lstat", *src, errno), "stat archive {} source {}", word, *src));
  }
  if (auto s = moveArchivePath(root, *real, entry.RelPath, new_rel); !s) return kit::Fail(s.error());
  // The disk has changed at both ends, so both paths are touched, as trees because the entry may
  // be a folder.
  core_->touch(entry.RelPath, Core::Touch::kTree);
  core_->touch(new_rel, Core::Touch::kTree);
  // Moves the item back and returns the error to report. cause stays attached whether or not the
  // way back succeeds, so callers can still test for it.
  auto undo = [&](const kit::Error& cause, const std::string& msg) -> kit::Error {
    if (auto u = moveArchivePath(root, *real, new_rel, entry.RelPath); !u) {
      kit::Log("rollback archive {} {} -> {}: {}", word, *dst, *src, u.error());
      return kit::Error(fmt::format("{}: {} (rollback: {})", msg, cause.message(), u.error().message()), {cause});
    }
    if (msg.empty()) return cause;
    kit::Error e(fmt::format("{}: {}", msg, cause.message()), {cause});
    kit::LogLine(e.message());
    return e;
  };
  // The row takes its modification time from this second lstat, made at the new path.
  if (internal::platform::Lstat(*dst, st) != 0) {
    kit::Error cause = PathError("lstat", *dst, errno);
    return kit::Fail(undo(cause, fmt::format("stat archive {} dest {}", word, *dst)));
  }
  kit::Time now = core_->clock->Now().UTC();
  // The rows follow only now that the item is in place. When they cannot, the disk rename is
  // reversed and the repository's error is returned as it is; only a failed reversal adds text to
  // it.
  if (auto s = repo_->RenamePath(ctx, entry.ID, entry.RelPath, new_rel, baseRel(new_rel), modTimeOf(st), now); !s) {
    if (auto u = moveArchivePath(root, *real, new_rel, entry.RelPath); !u) {
      kit::Log("rollback archive {} {} -> {}: {}", word, *dst, *src, u.error());
      return kit::Fail(kit::Error(fmt::format("{} archive entry {}: {} (rollback: {})", word, entry.ID,
                                              s.error().message(), u.error().message()),
                                  {s.error()}));
    }
    return kit::Fail(s.error());
  }
  // From here on the disk and the rows both carry the new path, so a failure below is returned
  // without undoing the move.
  auto moved = repo_->GetEntry(ctx, entry.ID);
  if (!moved) return kit::Fail(moved.error());
  if (moved->IsDir) {
    // The listing goes by the new path, so it has to come after RenamePath.
    auto files = repo_->ListFileEntriesUnder(ctx, new_rel);
    if (!files) return kit::Fail(kit::LogWrap(files.error(), "list archive files after {} {}", word, new_rel));
    core_->enqueueUpsert(root, *files);
  } else {
    core_->enqueueUpsert(root, {*moved});
  }
  return *moved;
}

kit::Result<ArchiveEntry> Changes::Move(const kit::Context& ctx, std::string_view raw_id, std::string_view dest_dir) {
  std::string id(kit::TrimSpace(raw_id));
  if (id.empty()) return kit::Fail("archive entry id is required");
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  auto entry = repo_->GetEntry(ctx, id);
  if (!entry) return kit::Fail(entry.error());
  // Held until return, so it covers the destination lookup and the whole of relocate.
  kit::ReaderLock guard(core_->ops_mu);
  auto dest = core_->resolveImportDest(ctx, ws->RootPath, dest_dir);
  if (!dest) return kit::Fail(dest.error());
  // With the folder "docs", the destination "docs/old" is refused: it is longer, begins with
  // "docs" and has "/" at index 4. "docs2" has "2" there and passes. The size test comes first, so
  // that the index is in range.
  if (entry->IsDir && (*dest == entry->RelPath ||
                       (dest->size() > entry->RelPath.size() && dest->compare(0, entry->RelPath.size(), entry->RelPath) == 0 &&
                        (*dest)[entry->RelPath.size()] == '/'))) {
    return kit::Failf("cannot move archive entry into itself: {}", entry->RelPath);
  }
  std::string new_rel = joinRel(*dest, entry->Name);
  // The entry already lies in that folder. Going on would make relocate find the entry's own row
  // and report the path as taken.
  if (new_rel == entry->RelPath) return *entry;
  return relocate(ctx, *ws, *entry, new_rel);
}

kit::Result<ArchiveEntry> Changes::Rename(const kit::Context& ctx, std::string_view raw_id, std::string_view raw_name) {
  std::string id(kit::TrimSpace(raw_id));
  if (id.empty()) return kit::Fail("archive entry id is required");
  auto name = validateEntryName(raw_name);
  if (!name) return kit::Fail(name.error());
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  auto entry = repo_->GetEntry(ctx, id);
  if (!entry) return kit::Fail(entry.error());
  // The comparison is exact, so a change of letter case alone still goes on to relocate.
  if (*name == entry->Name) return *entry;
  kit::ReaderLock guard(core_->ops_mu);
  return relocate(ctx, *ws, *entry, joinRel(entry->ParentPath, *name));
}

}  // namespace app::archive
