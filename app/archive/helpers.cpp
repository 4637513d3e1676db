// The shared helpers that resolve destinations, find free names, register
// parent folders and resolve an entry to its path on disk.
#include <errno.h>
#include <sys/stat.h>

#include "app/archive/core.h"
#include "app/archive/paths.h"
#include "app/store/errors.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::archive {

using internal::platform::PathError;

// Gives the normalized folder path, or "" for the library root. A folder must pass twice, as a row
// and on disk, since either may have changed without the other.
kit::Result<std::string> Core::resolveImportDest(const kit::Context& ctx, const std::string& root,
                                                 std::string_view dest) {
  auto rel = normalizeRel(dest);
  if (!rel) return kit::Fail(rel.error());
  // The root has no row to look up, so it is accepted before the lookup.
  if (rel->empty()) return std::string();
  auto e = repo->GetEntryByRelPath(ctx, *rel);
  if (!e) return kit::Fail(e.error());
  if (!e->IsDir) return kit::Failf("archive import destination is not a directory: {}", *rel);
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  // Comes before the stat, which works on the plain absolute path and follows links.
  if (auto s = checkBeneath(*real, *rel, Beneath::kFull); !s) return kit::Fail(s.error());
  std::string abs = absOf(root, *rel);
  struct stat st;
  if (internal::platform::Stat(abs, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("stat", abs, errno), "stat archive import destination {}", abs));
  }
  if (!S_ISDIR(st.st_mode)) return kit::Failf("archive import destination is not a directory: {}", *rel);
  return *rel;
}

namespace {

// Whether a candidate path is free among the rows and on disk.
kit::Result<bool> helpersFree(store::ArchiveRepository& repo, const kit::Context& ctx, const std::string& root,
                              const std::string& rel, std::string_view stat_msg) {
  // There are three outcomes: taken, free, or an error when the rows or the disk cannot tell. A
  // row alone makes the name taken, even if its file is gone from disk.
  auto row = repo.GetEntryByRelPath(ctx, rel);
  if (row) return false;
  if (!row.error().Is(store::ErrArchiveEntryNotFound)) return kit::Fail(row.error());
  if (auto s = requireFreeDest(absOf(root, rel), rel, stat_msg); !s) {
    // For a search among candidates "exists" is an answer, not a failure, and the caller tries the
    // next name.
    if (s.error().Is(store::ErrArchiveEntryExists)) return false;
    return kit::Fail(s.error());
  }
  return true;
}

}  // namespace

ArchiveEntry Core::newEntry(const std::string& rel, const std::string& parent, const std::string& name, bool is_dir,
                            const struct stat& st) const {
  ArchiveEntry e;
  e.ID = kit::NewID();
  e.RelPath = rel;
  e.ParentPath = parent;
  e.Name = name;
  e.IsDir = is_dir;
  e.Size = is_dir ? 0 : static_cast<int64_t>(st.st_size);
  e.ModTime = modTimeOf(st);
  // One clock reading serves both stamps, so a new row has them equal.
  e.CreatedAt = e.UpdatedAt = clock->Now().UTC();
  return e;
}

kit::Status requireFreeDest(const std::string& abs, std::string_view rel, std::string_view what,
                            bool file_on_the_way_is_free) {
  struct stat st;
  // Lstat does not follow links, so a link whose target is missing still occupies its name.
  if (internal::platform::Lstat(abs, st) == 0) return kit::Fail(wrapDetail(store::ErrArchiveEntryExists, rel));
  if (errno == ENOENT || (file_on_the_way_is_free && errno == ENOTDIR)) return {};
  return kit::Fail(kit::LogWrap(PathError("lstat", abs, errno), "{} {}", what, abs));
}

// Tries up to 200 names, the wanted one first. For "a.txt" they are "a.txt", "a - 副本.txt", "a - 副本
// (2).txt" and so on up to "(199)", the number being i - 1. The name is found but not reserved, so
// the caller's write comes under the same operations lock and must cope with a name taken since.
kit::Result<std::string> Core::availableChildRel(const kit::Context& ctx, const std::string& root,
                                                 const std::string& dest, std::string_view raw) {
  auto name = validateEntryName(raw);
  if (!name) return kit::Fail(name.error());
  auto [stem, ext] = splitExt(*name);
  for (int i = 1; i <= 200; ++i) {
    std::string cand = i == 1   ? *name
                       : i == 2 ? stem + " - 副本" + ext
                                : fmt::format("{} - 副本 ({}){}", stem, i - 1, ext);
    // The added suffix can turn a valid name into an invalid one; such a candidate is skipped,
    // whereas a path that is not allowed ends the search.
    if (!validateEntryName(cand)) continue;
    std::string rel = joinRel(dest, cand);
    if (auto s = assertAllowedRel(rel); !s) return kit::Fail(s.error());
    auto free = helpersFree(*repo, ctx, root, rel, "stat archive copy dest");
    if (!free) return kit::Fail(free.error());
    if (*free) return rel;
  }
  return kit::Failf("cannot find a free name for {}", *name);
}

// Numbers folders differently from copies: the second try is "name (2)", with i itself as the
// number. The name is not split at a dot, so "v1.2" becomes "v1.2 (2)".
kit::Result<std::string> Core::availableFolderRel(const kit::Context& ctx, const std::string& root,
                                                  const std::string& dest, const std::string& name) {
  for (int i = 1; i <= 200; ++i) {
    std::string cand = i == 1 ? name : fmt::format("{} ({})", name, i);
    if (!validateEntryName(cand)) continue;
    std::string rel = joinRel(dest, cand);
    if (auto s = assertAllowedRel(rel); !s) return kit::Fail(s.error());
    auto free = helpersFree(*repo, ctx, root, rel, "stat archive mkdir dest");
    if (!free) return kit::Fail(free.error());
    if (*free) return rel;
  }
  return kit::Failf("cannot find a free name for {}", name);
}

// Walks from the top down and stores a row for each folder that lacks one, so a parent's row
// precedes its child's. The folders must already be on disk. For "a/b" the first round takes "a"
// and sets pos to 2; the second finds no further slash, takes "a/b" and returns. An empty folder
// is the root and needs no row.
kit::Status Core::ensureParentDirs(const kit::Context& ctx, const std::string& root, const std::string& folder) {
  if (folder.empty()) return {};
  size_t pos = 0;
  while (true) {
    size_t slash = folder.find('/', pos);
    // Without a further slash, substr gets npos and yields the whole path, the last prefix to
    // handle.
    std::string prefix = folder.substr(0, slash);
    auto row = repo->GetEntryByRelPath(ctx, prefix);
    if (!row) {
      // Only a missing row leads to a new one; another lookup error stops the walk, as the row
      // might exist.
      if (!row.error().Is(store::ErrArchiveEntryNotFound)) return kit::Fail(row.error());
      std::string abs = absOf(root, prefix);
      struct stat st;
      if (internal::platform::Stat(abs, st) != 0) {
        return kit::Fail(kit::LogWrap(PathError("stat", abs, errno), "stat archive parent {}", abs));
      }
      if (!S_ISDIR(st.st_mode)) return kit::Failf("archive parent is not a directory: {}", prefix);
      ArchiveEntry e = newEntry(prefix, parentRel(prefix), baseRel(prefix), true, st);
      // A scan that has already passed this folder will look at it again, now that its row is
      // being added.
      touch(prefix, Touch::kSelf);
      if (auto s = repo->CreateEntry(ctx, e); !s) return s;
    }
    if (slash == std::string::npos) return {};
    pos = slash + 1;
  }
}

// Stores a row for a copy already on disk at abs. Size and modification time come from the copy,
// the summary and tags from src; the id and stamps are new. A failure may leave the row behind
// without its tags.
kit::Result<ArchiveEntry> Core::cloneEntry(const kit::Context& ctx, const std::string& rel,
                                           const std::string& parent, const std::string& name,
                                           const ArchiveEntry& src, bool is_dir, const std::string& abs) {
  struct stat st;
  if (internal::platform::Lstat(abs, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("lstat", abs, errno), "stat archive copy {}", abs));
  }
  ArchiveEntry e = newEntry(rel, parent, name, is_dir, st);
  e.Summary = src.Summary;
  if (auto s = repo->CreateEntry(ctx, e); !s) return kit::Fail(s.error());
  // Tags hang on the new entry's id, so they follow the row. The entry is then read back so that
  // the result carries them.
  if (!src.Tags.empty()) {
    std::vector<std::string> ids;
    for (const ArchiveTag& t : src.Tags) {
      if (!t.ID.empty()) ids.push_back(t.ID);
    }
    if (auto s = repo->ReplaceEntryTags(ctx, e.ID, ids); !s) return kit::Fail(s.error());
  }
  return repo->GetEntry(ctx, e.ID);
}

// Turns an id into a path in two steps: absInsideRoot works on the stored text, and checkBeneath
// on the real root, where links count.
kit::Result<std::pair<std::string, ArchiveEntry>> Core::resolveLocalPath(const kit::Context& ctx,
                                                                         std::string_view raw_id, bool follow) {
  std::string id(kit::TrimSpace(raw_id));
  if (id.empty()) return kit::Fail("archive entry id is required");
  auto ws = requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  auto e = repo->GetEntry(ctx, id);
  if (!e) return kit::Fail(e.error());
  auto abs = absInsideRoot(ws->RootPath, e->RelPath);
  if (!abs) return kit::Fail(abs.error());
  auto real = realRoot(ws->RootPath);
  if (!real) return kit::Fail(real.error());
  // follow decides whether the check takes in the last segment or stops at the folder above it.
  if (auto s = checkBeneath(*real, e->RelPath, follow ? Beneath::kFull : Beneath::kParent); !s) {
    return kit::Fail(s.error());
  }
  struct stat st;
  // A row may outlast its file, so the item must also be found on disk before its path is handed
  // out.
  if (internal::platform::Stat(*abs, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("stat", *abs, errno), "stat archive path {}", *abs));
  }
  return std::pair{*abs, *e};
}

// Replaces and does not merge: a blank summary clears the old one, and the resolved tags take the
// place of the former set.
kit::Result<ArchiveEntry> Core::updateMeta(const kit::Context& ctx, std::string_view id, const MetaInput& meta) {
  if (id.empty()) return kit::Fail("archive entry id is required");
  auto e = repo->GetEntry(ctx, id);
  if (!e) return kit::Fail(e.error());
  const kit::Time now = clock->Now().UTC();
  // Names are resolved before the row is written, so a failure here leaves the entry's summary and
  // tags as they were.
  auto ids = filetree::ResolveTagNames(ctx, *repo, store::ErrArchiveTagNotFound, meta.TagNames, now);
  if (!ids) return kit::Fail(ids.error());
  e->Summary = std::string(kit::TrimSpace(meta.Summary));
  e->UpdatedAt = now;
  if (auto s = repo->UpdateEntryMeta(ctx, *e); !s) return kit::Fail(s.error());
  if (auto s = repo->ReplaceEntryTags(ctx, e->ID, *ids); !s) return kit::Fail(s.error());
  return repo->GetEntry(ctx, id);
}

}  // namespace app::archive
