// The file library's spine: construction, the workspace folder, scans, the
// one-level resync of listings and the feed of the content index.
#include "app/archive/service.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "app/archive/paths.h"
#include "app/archive/walk.h"
#include "internal/platform/disk.h"
#include "app/localpath/localpath.h"
#include "app/store/errors.h"
#include "harness/workspace/fsutil.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::archive {

using internal::platform::PathError;

// Sentinel that callers match with Is; its text leads the whole message, as in "archive content
// index: content index is not configured".
const kit::Error ErrContentIndex(kit::ErrorKind::kUnavailable, "archive content index");

namespace {

// Turns the user's text into the absolute root that gets stored. Blank text, a path that cannot be
// examined and a path that is not a directory each give their own error, so SetWorkspace changes
// nothing before the folder is known to exist.
kit::Result<std::string> validateRoot(std::string_view text) {
  std::string trimmed(kit::TrimSpace(text));
  if (trimmed.empty()) return kit::Fail("archive workspace path is required");
  auto abs = harness::workspace::AbsPath(trimmed);
  if (!abs) return kit::Fail(kit::LogWrap(abs.error(), "archive workspace abs {}", trimmed));
  struct stat st;
  if (internal::platform::Stat(*abs, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("stat", *abs, errno), "stat archive workspace {}", *abs));
  }
  if (!S_ISDIR(st.st_mode)) return kit::Failf("archive workspace is not a directory: {}", *abs);
  return *abs;
}

// Carries over only what the disk knows. The id, summary, tags and colour stay at their defaults,
// so an entry built here must not be taken for the stored row.
ArchiveEntry serviceToEntry(const scannedEntry& s) {
  ArchiveEntry e;
  e.RelPath = s.RelPath;
  e.ParentPath = s.ParentPath;
  e.Name = s.Name;
  e.IsDir = s.IsDir;
  e.Size = s.Size;
  e.ModTime = s.ModTime;
  return e;
}

// True for base itself and for what lies below it. The separator test keeps siblings apart:
// "docs2/a" shares the prefix "docs", but its character at index 4 is '2', so it is not under
// "docs".
bool serviceUnder(std::string_view rel, std::string_view base) {
  return rel == base || (rel.size() > base.size() && rel.substr(0, base.size()) == base && rel[base.size()] == '/');
}

}  // namespace

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<store::ArchiveRepository> repo,
                                                   std::shared_ptr<DirectoryPicker> picker,
                                                   std::shared_ptr<FilePicker> files,
                                                   std::chrono::nanoseconds interval,
                                                   std::shared_ptr<const internal::platform::Disk> disk,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("archive repository is required");
  if (!picker) return kit::Fail("directory picker is required");
  if (!files) return kit::Fail("file picker is required");
  // Run adds the interval to its next due time after each scan, so zero would make it scan without
  // a pause.
  if (interval.count() <= 0) return kit::Fail("archive scan interval must be > 0");
  if (!disk) return kit::Fail("archive disk is required");
  auto core = std::make_shared<Core>(std::move(repo), std::move(picker), std::move(files), std::move(clock),
                                     std::move(disk));
  // The desktop's own functions are the defaults; SetOpeners replaces them before the service is
  // used.
  core->open_path = localpath::Open;
  core->reveal_path = localpath::Reveal;
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<Service> s(new Service(std::move(core)));
  s->interval_ = interval;
  return s;
}

// Having no workspace is an ordinary state and gives a zero WorkspaceState; other repository
// errors are passed on. The totals come from the repository, while the scanning flag and the
// skipped paths live only in the core.
kit::Result<WorkspaceState> Service::Workspace(const kit::Context& ctx) {
  auto ws = repo_->GetWorkspace(ctx);
  if (!ws) {
    if (ws.error().Is(store::ErrArchiveWorkspaceNotSet)) return WorkspaceState{};
    return kit::Fail(ws.error());
  }
  auto count = repo_->CountEntries(ctx);
  if (!count) return kit::Fail(count.error());
  auto sum = repo_->SumFileSizes(ctx);
  if (!sum) return kit::Fail(sum.error());
  // The values are matched to the fields by position, so a change in the order of WorkspaceState's
  // fields must be repeated here. The false and the last {} are placeholders that the next two
  // lines fill.
  WorkspaceState v{ws->RootPath, ws->LastScannedAt, ws->LastScanError, *count, *sum, false, ws->UpdatedAt, {}};
  v.Scanning = core_->scanning();
  v.Skipped = core_->skipped();
  return v;
}

kit::Result<std::string> Service::RootPath(const kit::Context& ctx) {
  auto ws = repo_->GetWorkspace(ctx);
  if (!ws) {
    if (ws.error().Is(store::ErrArchiveWorkspaceNotSet)) return std::string();
    return kit::Fail(ws.error());
  }
  return ws->RootPath;
}

// Only asks the user; the workspace stays as it is until SetWorkspace is called with the choice.
kit::Result<PickResult> Service::PickDirectory() {
  auto r = core_->picker->Pick();
  if (!r) return kit::Fail(kit::LogWrap(r.error(), "pick archive directory"));
  return *r;
}

// Works in a fixed order: check the folder, drop the index if the root changes, store the root,
// scan, then read the state back. The root must be stored before the scan, because the scan takes
// it from the repository. If the scan fails, its error is returned while the new root stays
// stored.
kit::Result<WorkspaceState> Service::SetWorkspace(const kit::Context& ctx, std::string_view text) {
  auto root = validateRoot(text);
  if (!root) return kit::Fail(root.error());
  kit::Time now = core_->clock->Now().UTC();
  // A first workspace is created and updated at the same moment, with no scan time and no scan
  // error; for an existing one the creation time is put back below.
  ArchiveWorkspace ws{*root, {}, "", now, now};
  auto stored = repo_->GetWorkspace(ctx);
  if (stored) {
    ws.CreatedAt = stored->CreatedAt;
    // Setting the same root again keeps the index. The comparison is on the absolute path text
    // that validateRoot returned.
    if (stored->RootPath != *root && core_->index) core_->index->Drop();
  } else if (!stored.error().Is(store::ErrArchiveWorkspaceNotSet)) {
    return kit::Fail(stored.error());
  }
  if (auto s = repo_->UpsertWorkspace(ctx, ws); !s) return kit::Fail(s.error());
  if (auto s = Scan(ctx); !s) return kit::Fail(s.error());
  return Workspace(ctx);
}

// beginScan lets one scan in at a time. A call that finds one running returns success at once
// without scanning, so success does not prove that this call refreshed the rows.
kit::Status Service::Scan(const kit::Context& ctx) {
  if (!core_->beginScan()) return {};
  // The work sits in its own function so that each of its early returns still passes endScan;
  // without that call later scans would be turned away.
  kit::Status s = scanLocked(ctx);
  core_->endScan();
  return s;
}

// Records the failure for Workspace to show and hands the same error back, so that callers can
// return the call directly. If the recording itself fails, that error is returned instead.
kit::Status Service::saveScanError(const kit::Context& ctx, const kit::Error& err) {
  // A failed scan reports its failure, not what an earlier one skipped.
  core_->setSkipped({});
  if (auto s = repo_->SetScanResult(ctx, core_->clock->Now().UTC(), err.message()); !s) {
    return kit::Fail(kit::LogWrap(s.error(), "save archive scan error"));
  }
  return kit::Fail(err);
}

// The long walk runs without ops_mu, so operations go on meanwhile; the paths they touched are
// then corrected under the writer lock just before the rows are replaced. The caller must hold the
// scan claim from beginScan.
kit::Status Service::scanLocked(const kit::Context& ctx) {
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) {
    if (ws.error().Is(store::ErrArchiveWorkspaceNotSet)) return {};
    return kit::Fail(ws.error());
  }
  if (auto err = ctx.Err()) return kit::Fail(*err);
  const std::string& root = ws->RootPath;
  struct stat st;
  // A root that has disappeared ends the scan here as a recorded error. The stored rows stay,
  // rather than being replaced by an empty snapshot.
  if (internal::platform::Stat(root, st) != 0) {
    return saveScanError(ctx, kit::LogWrap(PathError("stat", root, errno), "stat archive workspace {}", root));
  }
  if (!S_ISDIR(st.st_mode)) {
    kit::Error e = kit::Errorf("archive workspace is not a directory: {}", root);
    kit::LogLine(e.message());
    return saveScanError(ctx, e);
  }
  std::vector<kit::Refusal> skipped;
  auto walked = walkSnapshot(ctx, root, skipped);
  if (!walked) {
    // A walk that the shutdown ended is no scan error of the folder.
    if (auto err = ctx.Err()) return kit::Fail(*err);
    return saveScanError(ctx, walked.error());
  }
  if (auto s = keepSkipped(ctx, skipped, *walked); !s) return saveScanError(ctx, s.error());
  if (scanHook_) scanHook_();
  {
    // No operation changes rows while the list is corrected and stored.
    kit::WriterLock lock(core_->ops_mu);
    std::vector<kit::Refusal> unread;
    correctTouched(root, *walked, unread);
    // A second round for folders that only the rewalk met. A folder moved during the scan has its
    // rows under the new path by now, so this lookup finds them there.
    if (auto s = keepSkipped(ctx, unread, *walked); !s) return saveScanError(ctx, s.error());
    skipped.insert(skipped.end(), unread.begin(), unread.end());
    std::vector<ArchiveEntry> entries;
    entries.reserve(walked->size());
    for (const scannedEntry& s : *walked) entries.push_back(serviceToEntry(s));
    if (auto s = repo_->ReplaceSnapshot(ctx, entries); !s) return saveScanError(ctx, s.error());
  }
  // The empty text clears the error of an earlier scan. A failure here is returned directly, since
  // saveScanError would make the same repository call again.
  if (auto s = repo_->SetScanResult(ctx, core_->clock->Now().UTC(), ""); !s) return kit::Fail(s.error());
  // Logged before the list is moved into the core on the next line.
  for (const kit::Refusal& r : skipped) kit::Log("archive scan skipped {}: {}", r.path, r.error.message());
  core_->setSkipped(std::move(skipped));
  // Indexing and the change notice come after the writer lock is released and the rows are stored,
  // so a listener that reads on "updated" finds the new snapshot. The empty id says that no single
  // entry is meant.
  core_->enqueueFullIndex(ctx, root);
  core_->publish("updated", "");
  return {};
}

kit::Result<std::vector<scannedEntry>> Service::walkSnapshot(const kit::Context& ctx, const std::string& root,
                                                             std::vector<kit::Refusal>& skipped) {
  std::vector<scannedEntry> out;
  // The empty relative path starts the walk at the root. If it fails, the partly filled list is
  // dropped with the error.
  if (auto s = walkTree(ctx, *core_->disk, root, "", out, skipped); !s) {
    if (auto err = ctx.Err()) return kit::Fail(*err);
    return kit::Fail(kit::LogWrap(s.error(), "walk archive workspace {}", root));
  }
  return out;
}

// What the library holds at and below a path the walk could not read stays
// as it is: its rows join the snapshot, so an unreadable folder keeps its
// entries with their ids, summaries and tags.
kit::Status Service::keepSkipped(const kit::Context& ctx, const std::vector<kit::Refusal>& skipped,
                                 std::vector<scannedEntry>& list) {
  if (skipped.empty()) return {};
  std::unordered_set<std::string> have;
  for (const scannedEntry& e : list) have.insert(e.RelPath);
  for (const kit::Refusal& r : skipped) {
    auto stored = repo_->ListEntriesUnder(ctx, r.path);
    if (!stored) return kit::Fail(stored.error());
    for (const ArchiveEntry& e : *stored) {
      // The walk lists an unreadable folder itself but not its content. With "b" refused and "b"
      // and "b/y.md" stored, "b" is already in the set and only "b/y.md" is added. Overlapping
      // refusals cannot add a path twice either.
      if (!have.insert(e.RelPath).second) continue;
      list.push_back(scannedEntry{e.RelPath, e.ParentPath, e.Name, e.IsDir, e.Size, e.ModTime});
    }
  }
  return {};
}

// Looks again at every path that an operation changed while the walk ran,
// so that the snapshot neither drops what they added nor keeps what they
// removed.
void Service::correctTouched(const std::string& root, std::vector<scannedEntry>& list,
                             std::vector<kit::Refusal>& unread) {
  std::vector<Core::Touched> touched = core_->takeTouched();
  for (const Core::Touched& t : touched) {
    // Only the direct children of this folder changed, so one level is listed again instead of the
    // whole subtree.
    if (t.how == Core::Touch::kChildren) {
      auto fresh = listDirSnapshot(root, t.rel);
      // If the folder cannot be listed now, the walk's rows for it are left as they are.
      if (!fresh) continue;
      std::erase_if(list, [&](const scannedEntry& e) {
        if (e.ParentPath == t.rel) return true;
        // Direct children are always dropped, as the fresh listing supplies them again. Deeper
        // rows stay only while their first step still exists: for "docs" and "docs/sub/x.md" the
        // step is "sub", and the row goes if the fresh listing has no "sub".
        if (!serviceUnder(e.RelPath, t.rel) || e.RelPath == t.rel) return false;
        std::string_view rest = std::string_view(e.RelPath).substr(t.rel.empty() ? 0 : t.rel.size() + 1);
        std::string child(rest.substr(0, rest.find('/')));
        return std::none_of(fresh->begin(), fresh->end(), [&](const scannedEntry& f) { return f.Name == child; });
      });
      list.insert(list.end(), fresh->begin(), fresh->end());
      continue;
    }
    bool tree = t.how == Core::Touch::kTree;
    // The old rows go first, so the path cannot appear twice when it is added again. A tree touch
    // also clears everything below the path; a single touch leaves the rows below it alone.
    std::erase_if(list, [&](const scannedEntry& e) { return tree ? serviceUnder(e.RelPath, t.rel) : e.RelPath == t.rel; });
    std::string abs = absOf(root, t.rel);
    struct stat st;
    // A path that is gone from the disk stays erased, which is how a removal or the old end of a
    // move leaves the snapshot.
    if (internal::platform::Lstat(abs, st) != 0) continue;
    bool dir = S_ISDIR(st.st_mode);
    list.push_back(scannedEntry{t.rel, parentRel(t.rel), baseRel(t.rel), dir, dir ? 0 : static_cast<int64_t>(st.st_size),
                                modTimeOf(st)});
    if (dir && tree) (void)walkTree(kit::Context::Background(), *core_->disk, root, t.rel, list, unread);
  }
}

// Reads one level, sorted by name, without entering subfolders. Lstat describes a link itself, so
// a link to a folder is recorded as a non-directory.
kit::Result<std::vector<scannedEntry>> Service::listDirSnapshot(const std::string& root, const std::string& rel) {
  std::string dir = absOf(root, rel);
  auto listed = core_->disk->ListPath(dir);
  if (!listed) return kit::Fail(kit::LogWrap(listed.error(), "read archive dir {}", dir));
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  std::vector<scannedEntry> out;
  for (const std::string& name : names) {
    if (skipName(name)) continue;
    std::string item_abs = absOf(dir, name);
    struct stat st;
    if (internal::platform::Lstat(item_abs, st) != 0) {
      // The item vanished between the listing and this call, which is no error. Other failures end
      // the listing, so a partial level is never returned as complete.
      if (errno == ENOENT) continue;
      return kit::Fail(kit::LogWrap(PathError("lstat", item_abs, errno), "stat archive entry {}", item_abs));
    }
    bool is_dir = S_ISDIR(st.st_mode);
    out.push_back(scannedEntry{joinRel(rel, name), rel, name, is_dir, is_dir ? 0 : static_cast<int64_t>(st.st_size),
                               modTimeOf(st)});
  }
  return out;
}

kit::Status Service::syncDir(const kit::Context& ctx, const std::string& root, const std::string& rel) {
  if (auto err = ctx.Err()) return kit::Fail(*err);
  std::string dir = absOf(root, rel);
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  // Must come before the folder is examined and read, because a link on the way could lead
  // outside. A link "etc_link" to /etc ends here with "archive path escapes workspace: etc_link".
  if (auto s = checkBeneath(*real, rel, Beneath::kFull); !s) return s;
  struct stat st;
  if (internal::platform::Stat(dir, st) != 0) {
    return kit::Fail(kit::LogWrap(PathError("stat", dir, errno), "stat archive dir {}", dir));
  }
  if (!S_ISDIR(st.st_mode)) return kit::Failf("archive path is not a directory: {}", rel);
  auto items = listDirSnapshot(root, rel);
  if (!items) return kit::Fail(items.error());
  std::vector<ArchiveEntry> entries;
  entries.reserve(items->size());
  for (const scannedEntry& s : *items) entries.push_back(serviceToEntry(s));
  // Noted for a scan that may be running: its walk may have passed this folder earlier, and
  // correctTouched will list the level again.
  core_->touch(rel, Core::Touch::kChildren);
  if (auto s = repo_->ReplaceDirSnapshot(ctx, rel, entries); !s) return s;
  // Read back because the stored rows carry the ids, which the entries built from the disk lack.
  auto listed = repo_->ListEntries(ctx, rel, false);
  if (!listed) return kit::Fail(listed.error());
  core_->enqueueDirIndex(root, rel, *listed);
  return {};
}

kit::Result<std::vector<ArchiveEntry>> Service::List(const kit::Context& ctx, std::string_view folder,
                                                     bool folders_only) {
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  auto rel = normalizeRel(folder);
  if (!rel) return kit::Fail(rel.error());
  {
    // The reader lock keeps a scan from correcting and replacing rows in the middle of this
    // level's update.
    kit::ReaderLock guard(core_->ops_mu);
    if (auto s = syncDir(ctx, ws->RootPath, *rel); !s) return kit::Fail(s.error());
  }
  return repo_->ListEntries(ctx, *rel, folders_only);
}

kit::Result<std::vector<ArchiveEntry>> Service::ListStored(const kit::Context& ctx, std::string_view folder,
                                                           bool folders_only) {
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  auto rel = normalizeRel(folder);
  if (!rel) return kit::Fail(rel.error());
  // The root has no row of its own, so the check applies only to a named folder.
  if (!rel->empty()) {
    auto e = repo_->GetEntryByRelPath(ctx, *rel);
    if (!e) return kit::Fail(e.error());
    if (!e->IsDir) return kit::Failf("archive path is not a directory: {}", *rel);
  }
  return repo_->ListEntries(ctx, *rel, folders_only);
}

kit::Result<ArchiveEntry> Service::Get(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("archive entry id is required");
  return repo_->GetEntry(ctx, id);
}

kit::Status Service::Run(const kit::Context& ctx) {
  auto scan_logged = [&] {
    kit::Status s = Scan(ctx);
    // A scan ended by cancellation or a deadline is part of stopping and is not logged. Other
    // failures are logged and the loop goes on.
    if (!s && !(s.error().Is(kit::ErrCanceled) || s.error().Is(kit::ErrDeadlineExceeded))) {
      kit::Log("archive scan: {}", s.error());
    }
  };
  scan_logged();
  // A tick that falls due while a scan runs waits as the one next tick.
  auto next = kit::Clock::now() + interval_;
  while (true) {
    // A true result means that the context ended, so Run returns only with that error.
    if (ctx.WaitUntil(next)) return kit::Fail(*ctx.Err());
    scan_logged();
    auto now = kit::Clock::now();
    next += interval_;
    // Missed ticks collapse into one. With ticks every 10 minutes, a scan that runs from 10 to 35
    // leaves next at 20, which becomes 35: one scan follows at once, and the tick after it is due
    // at 45.
    if (next < now) next = now;
  }
}

kit::Result<ArchiveEntry> Service::GetByPath(const kit::Context& ctx, std::string_view path) {
  if (auto ws = core_->requireWorkspace(ctx); !ws) return kit::Fail(ws.error());
  auto rel = normalizeRel(path);
  if (!rel) return kit::Fail(rel.error());
  // The root is not an entry, so paths that normalise to nothing are refused.
  if (rel->empty()) return kit::Fail("archive path is required");
  return repo_->GetEntryByRelPath(ctx, *rel);
}

// The id is resolved through the core, which refuses a link leading out of the workspace. The MIME
// type comes from the name alone, without reading content: "README" gives
// application/octet-stream.
kit::Result<std::pair<std::string, std::string>> Service::FilePath(const kit::Context& ctx, std::string_view id) {
  auto r = core_->resolveLocalPath(ctx, id, true);
  if (!r) return kit::Fail(r.error());
  if (r->second.IsDir) return kit::Fail("cannot preview a directory");
  return std::pair{r->first, MimeByName(r->second.Name)};
}

}  // namespace app::archive
