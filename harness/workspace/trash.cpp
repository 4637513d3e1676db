// The trash operations of a Workspace.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "harness/workspace/fsutil.h"
#include "harness/workspace/workspace.h"
#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/path.h"

namespace harness::workspace {

using internal::platform::PathError;

namespace {

// Fresh stamps tried when a stamp folder already holds the same relative
// path (moves closer together than the clock can tell apart).
constexpr int kStampAttempts = 8;

// A rename concerns two paths but the error has room for one, so both are joined with a blank.
kit::Error RenameError(const std::string& from, const std::string& to, int err) {
  return PathError("rename", from + " " + to, err);
}

}  // namespace

// Names a stamp folder by the UTC time in fixed-width fields, so for four-digit years sorting by
// name sorts by time. For example 2025-01-02 03:04:05.5 gives 20250102T030405.500000000Z.
std::string TrashStamp(const kit::Time& t) {
  using namespace std::chrono;
  sys_time<nanoseconds> instant = t.UTC().Instant();
  // Rounding down, not toward zero, keeps the time of day from going negative for instants before
  // 1970.
  sys_days day = floor<days>(instant);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{instant - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

std::string Workspace::TrashDir() const { return kit::JoinPath(AgentDir(), "trash"); }

// Compares the paths as text and follows no link, so the move and the restore check again with
// resolved paths.
bool Workspace::InTrash(std::string_view path) const { return kit::PathWithin(TrashDir(), path); }

// Gives success once the trash is a real folder inside the workspace. It opens the folder first
// and creates it only when it is missing; any other error ends the call.
kit::Status Workspace::ensureTrash() const {
  // Made beneath the real root, so that a link planted as .agent or as the
  // trash folder never gets a folder made where it points.
  std::string trash = TrashDir();
  // The root itself may be reached through links. It is resolved once, and all later steps are
  // held beneath the result.
  kit::Result<std::string> real_root = ResolveLinks(kit::CleanPath(Root));
  if (!real_root) {
    kit::Log("stat workspace trash {}: {}", trash, real_root.error());
    return kit::Fail(kit::Wrap(real_root.error(), "stat workspace trash {}", trash));
  }
  const std::string rel = std::string(kAgentDirName) + "/trash";
  // O_PATH gives a handle without needing read permission, and O_DIRECTORY makes anything but a
  // folder fail with ENOTDIR. The handle serves only this test.
  internal::platform::FD dir(internal::platform::OpenBeneathFD(*real_root, rel, O_PATH | O_DIRECTORY));
  if (dir.get() >= 0) return {};
  int err = errno;
  if (err == EXDEV || err == ELOOP) return kit::Failf("workspace trash {} lies outside the workspace", trash);
  if (err == ENOTDIR) return kit::Failf("workspace trash {} exists and is not a directory", trash);
  if (err != ENOENT) {
    kit::Error cause = PathError("stat", trash, err);
    kit::Log("stat workspace trash {}: {}", trash, cause);
    return kit::Fail(kit::Wrap(cause, "stat workspace trash {}", trash));
  }
  if (kit::Status s = internal::platform::MkdirAllBeneath(*real_root, rel, 0755); !s) {
    // A link that appears after the open above is still caught here and gets the same answer as
    // one found earlier.
    if (kit::Is(s.error(), internal::platform::ErrEscapesRoot)) {
      return kit::Failf("workspace trash {} lies outside the workspace", trash);
    }
    kit::Log("workspace mkdir trash {}: {}", trash, s.error());
    return kit::Fail(kit::Wrap(s.error(), "workspace mkdir trash {}", trash));
  }
  return {};
}

// Moves an item to a stamp folder in the trash and gives its new path relative to the root, the
// form RestoreFromTrash takes. The item docs/a.txt ends at .agent/trash/, then the stamp, then
// docs/a.txt, so the old place can be read from the new one.
kit::Result<std::string> Workspace::MoveToTrash(std::string_view path, const TrashClock& now) const {
  if (path.empty()) return kit::Fail("path is required");
  std::string item = kit::CleanPath(path);
  std::string root = kit::CleanPath(Root);
  // The root, the agent folder and the trash are tested before Contains, so that each is refused
  // with its own reason.
  if (item == root) return kit::Fail("cannot trash workspace root");
  if (item == AgentDir()) return kit::Failf("cannot trash {}", kAgentDirName);
  if (InTrash(item)) return kit::Failf("cannot trash recycle bin path: {}", path);
  if (!Contains(item)) return kit::Failf("path is outside workspace: {}", path);

  auto stat_failed = [path](const kit::Error& cause) {
    kit::Log("stat {}: {}", path, cause);
    return kit::Fail(kit::Wrap(cause, "stat {}", path));
  };
  struct stat st;
  // Looks at the item itself and not at what it points to, so a link with a missing target can be
  // moved too.
  if (internal::platform::Lstat(item, st) != 0) return stat_failed(PathError("lstat", item, errno));

  kit::Result<std::string> rel = Rel(item);
  if (!rel) return kit::Fail(rel.error());
  // Only a whole .. component counts as climbing out; a file named ..notes passes.
  if (*rel == "." || *rel == ".." || rel->starts_with("../")) {
    return kit::Failf("path is outside workspace: {}", path);
  }
  // Runs after the checks on the path, so a call refused by them creates no folder.
  if (kit::Status s = ensureTrash(); !s) return kit::Fail(s.error());

  // The checks above are lexical; links decide where the item really lies
  // and where it would go. The item itself may be a link: the link moves.
  kit::Result<std::string> real_root = ResolveLinks(root);
  if (!real_root) return stat_failed(real_root.error());
  kit::Result<std::string> real_trash = ResolveLinks(TrashDir());
  if (!real_trash) return stat_failed(real_trash.error());
  kit::Result<std::string> real_parent = ResolveLinks(kit::DirName(item));
  if (!real_parent) return stat_failed(real_parent.error());
  if (!kit::PathWithin(*real_root, *real_trash)) {
    return kit::Failf("workspace trash {} lies outside the workspace", TrashDir());
  }
  // Only the parent is resolved and the item's own name is put back. If the folder link points to
  // sub, the item link/a is judged as sub/a.
  std::string real_item = kit::JoinPath(*real_parent, kit::BaseName(item));
  if (!kit::PathWithin(*real_root, *real_parent)) return kit::Failf("path is outside workspace: {}", path);
  // Catches the agent folder reached by a detour: with a link self to the root, self/.agent passes
  // the textual check but resolves to the real one.
  if (real_item == kit::JoinPath(*real_root, kAgentDirName)) return kit::Failf("cannot trash {}", kAgentDirName);
  if (kit::PathWithin(*real_trash, real_item)) return kit::Failf("cannot trash recycle bin path: {}", path);

  // The rename itself goes between the two parents opened beneath the real
  // root, so one swapped for a link meanwhile moves nothing outside.
  using internal::platform::RenameEnd;
  RenameEnd escaped = RenameEnd::kNone;
  // The rename reports which of its ends led outside: the item's end blames the path, the other
  // one the trash.
  auto escape_failed = [&]() {
    if (escaped == RenameEnd::kFrom) return kit::Failf("path is outside workspace: {}", path);
    return kit::Failf("workspace trash {} lies outside the workspace", TrashDir());
  };
  // The clock is read once. Retries count on from this value, so each stamp differs from the last
  // even if the clock stands still.
  kit::Time stamp_time = now().UTC();
  std::string dest, dest_rel;
  for (int attempt = 0;; ++attempt) {
    // The whole relative path is kept below the stamp, so two items with the same stamp collide
    // only if their paths do.
    dest = kit::JoinPath(TrashDir(), TrashStamp(stamp_time) + "/" + *rel);
    kit::Result<std::string> dest_dir = Rel(kit::DirName(dest));
    if (!dest_dir) return kit::Fail(dest_dir.error());
    if (kit::Status s = internal::platform::MkdirAllBeneath(*real_root, *dest_dir, 0755); !s) {
      kit::Log("mkdir trash parent {}: {}", dest, s.error());
      return kit::Fail(kit::Wrap(s.error(), "mkdir trash parent {}", dest));
    }
    dest_rel = *dest_dir + "/" + kit::BaseName(dest);
    // The refusal to replace is itself the test for a taken name, so nothing can slip in between a
    // check and the move.
    int err = internal::platform::RenameBeneathFD(*real_root, *rel, dest_rel,
                                                  internal::platform::RenameMode::kNoReplace, &escaped);
    if (err == 0) break;
    // Not retried, since a new stamp would not change where that end leads.
    if (escaped != RenameEnd::kNone) return escape_failed();
    // Attempts count from 0, so the first seven collisions each try again one nanosecond later,
    // such as .500000001Z after .500000000Z, and the eighth is reported.
    if ((err == EEXIST || err == ENOTEMPTY) && attempt + 1 < kStampAttempts) {
      stamp_time = stamp_time.Add(std::chrono::nanoseconds(1));
      continue;
    }
    kit::Error cause = RenameError(item, dest, err);
    kit::Log("move to trash {} -> {}: {}", item, dest, cause);
    return kit::Fail(kit::Wrap(cause, "move to trash {}", item));
  }

  kit::Result<std::string> trash_path = Rel(dest);
  if (trash_path) return trash_path;
  kit::Log("rel trash dest {}: {}", dest, trash_path.error());
  // The item has already moved but its new path cannot be told to the caller, so it is moved back.
  // Replacing stays forbidden, as something new may have taken the old place meanwhile.
  if (int err = internal::platform::RenameBeneathFD(*real_root, dest_rel, *rel,
                                                    internal::platform::RenameMode::kNoReplace);
      err != 0) {
    kit::Error back = RenameError(dest, item, err);
    kit::Log("restore after rel failed: {}", back);
    // Now the item is still in the trash. The message names both failures, while the attached
    // cause is the one that started it.
    return kit::Fail(kit::Error(
        fmt::format("rel trash dest {} (restore failed: {}): {}", dest, back, trash_path.error()),
        {trash_path.error()}));
  }
  return kit::Fail(trash_path.error());
}

// Moves an item from the trash to a free place in the workspace, both given relative to the root.
// The destination's parent must already exist; it is not created. The stamp folder is left where
// it is.
kit::Status Workspace::RestoreFromTrash(std::string_view trash_path, std::string_view dest_path) const {
  if (trash_path.empty()) return kit::Fail("trash path is required");
  if (dest_path.empty()) return kit::Fail("restore path is required");
  // A backslash is an ordinary character of a name here, as in the trash
  // paths that MoveToTrash gives, so every name can come back.
  std::string root = kit::CleanPath(Root);
  std::string source = kit::JoinPath(root, trash_path);
  std::string dest = kit::JoinPath(root, dest_path);
  if (!InTrash(source)) return kit::Failf("restore source is not in recycle bin: {}", trash_path);
  // Neither the root itself nor a place inside the trash can be a destination.
  if (!Contains(dest) || dest == root || InTrash(dest)) {
    return kit::Failf("restore destination is invalid: {}", dest_path);
  }

  struct stat st;
  if (internal::platform::Lstat(source, st) != 0) {
    kit::Error cause = PathError("lstat", source, errno);
    kit::Log("stat trash {}: {}", source, cause);
    return kit::Fail(kit::Wrap(cause, "stat trash {}", trash_path));
  }
  // Gives the usual case a clear message early. Something created after this point is still kept,
  // because the rename does not replace.
  if (internal::platform::Lstat(dest, st) == 0) {
    return kit::Failf("restore destination already exists: {}", dest_path);
  }
  // ENOENT means the place is free. ENOTDIR means a file stands where a folder is needed, as with
  // a.txt/b, and is left to the parent check below, which names it.
  if (int err = errno; err != ENOENT && err != ENOTDIR) {
    kit::Error cause = PathError("lstat", dest, err);
    kit::Log("stat restore dest {}: {}", dest, cause);
    return kit::Fail(kit::Wrap(cause, "stat restore dest {}", dest_path));
  }
  std::string parent = kit::DirName(dest);
  auto parent_failed = [&parent](const kit::Error& cause) {
    kit::Log("stat restore parent {}: {}", parent, cause);
    return kit::Fail(kit::Wrap(cause, "stat restore parent {}", parent));
  };
  // Follows links, so a link to a folder is accepted as the parent; where it leads is judged
  // further down.
  if (internal::platform::Stat(parent, st) != 0) return parent_failed(PathError("stat", parent, errno));
  if (!S_ISDIR(st.st_mode)) return kit::Failf("restore parent is not a directory: {}", parent);

  // The checks above are lexical; links decide where both ends really lie.
  kit::Result<std::string> real_root = ResolveLinks(root);
  if (!real_root) return parent_failed(real_root.error());
  kit::Result<std::string> real_trash = ResolveLinks(TrashDir());
  if (!real_trash) return parent_failed(real_trash.error());
  kit::Result<std::string> real_source_parent = ResolveLinks(kit::DirName(source));
  if (!real_source_parent) return parent_failed(real_source_parent.error());
  kit::Result<std::string> real_parent = ResolveLinks(parent);
  if (!real_parent) return parent_failed(real_parent.error());
  // A source whose text starts in the trash is refused when a link on its way leads elsewhere, and
  // so is everything if the trash itself resolves to a place outside the root.
  if (!kit::PathWithin(*real_root, *real_trash) ||
      (source != TrashDir() && !kit::PathWithin(*real_trash, *real_source_parent))) {
    return kit::Failf("restore source is not in recycle bin: {}", trash_path);
  }
  // The destination does not exist yet, so its parent is resolved and the name added. This finds a
  // destination that enters the trash through a link.
  std::string real_dest = kit::JoinPath(*real_parent, kit::BaseName(dest));
  if (!kit::PathWithin(*real_root, *real_parent) || kit::PathWithin(*real_trash, real_dest)) {
    return kit::Failf("restore destination is invalid: {}", dest_path);
  }

  // Between the two parents opened beneath the real root, as a move to the
  // trash goes.
  kit::Result<std::string> source_rel = Rel(source);
  if (!source_rel) return kit::Fail(source_rel.error());
  kit::Result<std::string> dest_rel = Rel(dest);
  if (!dest_rel) return kit::Fail(dest_rel.error());
  internal::platform::RenameEnd escaped = internal::platform::RenameEnd::kNone;
  if (int err = internal::platform::RenameBeneathFD(*real_root, *source_rel, *dest_rel,
                                                    internal::platform::RenameMode::kNoReplace, &escaped);
      err != 0) {
    // An end that turns out to lie outside only now gets the same message as in the checks before,
    // so callers see one answer for one cause.
    if (escaped == internal::platform::RenameEnd::kFrom) {
      return kit::Failf("restore source is not in recycle bin: {}", trash_path);
    }
    if (escaped == internal::platform::RenameEnd::kTo) return kit::Failf("restore destination is invalid: {}", dest_path);
    kit::Error cause = RenameError(source, dest, err);
    // The log gets the full paths, the returned error the relative ones the caller passed in.
    kit::Log("restore {} -> {}: {}", source, dest, cause);
    return kit::Fail(kit::Wrap(cause, "restore {} -> {}", trash_path, dest_path));
  }
  return {};
}

}  // namespace harness::workspace
