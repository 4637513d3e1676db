// Removing entries into the workspace trash and restoring them with their
// ids, colours, access times and tags.
#include "app/archive/changes.h"

#include <algorithm>

#include "app/archive/paths.h"
#include "app/store/errors.h"
#include "harness/workspace/workspace.h"
#include "internal/platform/beneath.h"
#include "internal/platform/syserror.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/text.h"

namespace app::archive {

namespace {

using filetree::TrashTime;

// Makes a delete reversible by pairing a move on disk with a record in the store. Remove moves the
// item into the trash, saves its rows as JSON in a trash record and then deletes the rows; Restore
// decodes that record, moves the item back and has restoreEntries create the rows again. Disk and
// store change in separate steps, so when the row changes fail after a move, the code tries to
// move the item back. The keys written here are the ones trashDecode reads by name, so a renamed
// key must change in both places.
kit::OrderedJSON trashEntryJSON(const ArchiveEntry& e) {
  kit::OrderedJSON j;
  j["ID"] = e.ID;
  j["RelPath"] = e.RelPath;
  j["ParentPath"] = e.ParentPath;
  j["Name"] = e.Name;
  j["IsDir"] = e.IsDir;
  j["Size"] = e.Size;
  j["ModTime"] = TrashTime(e.ModTime);
  j["Summary"] = e.Summary;
  j["HasDirChild"] = e.HasDirChild;
  j["Tags"] = filetree::TrashTagsJSON(e.Tags);
  j["Color"] = e.Color;
  j["AccessedAt"] = TrashTime(e.AccessedAt);
  j["CreatedAt"] = TrashTime(e.CreatedAt);
  j["UpdatedAt"] = TrashTime(e.UpdatedAt);
  return j;
}

// A missing key, a value that is not a string and an empty string all give the zero time; only
// non-empty text that does not parse is an error. The result is in UTC, so 12:00+02:00 comes back
// as 10:00.
kit::Result<kit::Time> trashParseTime(const kit::OrderedJSON& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return kit::Time{};
  std::string s = j[key].get<std::string>();
  if (s.empty()) return kit::Time{};
  auto t = kit::ParseRFC3339(s);
  if (!t) return kit::Fail(t.error());
  return t->UTC();
}

// Valid JSON without an "entries" array gives an empty list and not an error; Restore then reports
// that the record has no entries.
kit::Result<std::vector<ArchiveEntry>> trashDecode(std::string_view payload) {
  auto j = kit::ParseOrderedJSON(payload);
  if (!j) return kit::Fail(j.error());
  if (!j->is_object() || !j->contains("entries") || !(*j)["entries"].is_array()) {
    return std::vector<ArchiveEntry>{};
  }
  std::vector<ArchiveEntry> out;
  // An exception from reading a field, such as one of the wrong type, becomes an error result, so
  // no half-read list reaches Restore.
  try {
    for (const kit::OrderedJSON& ej : (*j)["entries"]) {
      ArchiveEntry e;
      e.ID = ej.value("ID", "");
      e.RelPath = ej.value("RelPath", "");
      e.ParentPath = ej.value("ParentPath", "");
      e.Name = ej.value("Name", "");
      e.IsDir = ej.value("IsDir", false);
      e.Size = ej.value("Size", int64_t{0});
      e.Summary = ej.value("Summary", "");
      e.Color = ej.value("Color", "");
      // UpdatedAt is the fallback of the choice below, so a key added to this list needs its own
      // branch or it would overwrite UpdatedAt.
      for (const char* key : {"ModTime", "AccessedAt", "CreatedAt", "UpdatedAt"}) {
        auto t = trashParseTime(ej, key);
        if (!t) return kit::Fail(t.error());
        std::string_view k(key);
        (k == "ModTime" ? e.ModTime : k == "AccessedAt" ? e.AccessedAt : k == "CreatedAt" ? e.CreatedAt : e.UpdatedAt) = *t;
      }
      if (ej.contains("Tags") && ej["Tags"].is_array()) {
        for (const kit::OrderedJSON& tj : ej["Tags"]) {
          ArchiveTag t;
          t.ID = tj.value("ID", "");
          t.Name = tj.value("Name", "");
          e.Tags.push_back(std::move(t));
        }
      }
      out.push_back(std::move(e));
    }
  } catch (const std::exception& ex) {
    return kit::Fail(kit::Error(ex.what()));
  }
  return out;
}

}  // namespace

// Adds one rule to Remove: a folder goes only when the store lists no children for it. Remove
// itself has no such check and takes a whole tree.
kit::Status Changes::Delete(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("archive entry id is required");
  auto entry = repo_->GetEntry(ctx, id);
  if (!entry) return kit::Fail(entry.error());
  if (entry->IsDir) {
    auto children = repo_->ListEntries(ctx, entry->RelPath, false);
    if (!children) return kit::Fail(children.error());
    if (!children->empty()) {
      return kit::Failf("cannot delete directory {}: it still has {} entries", entry->RelPath, children->size());
    }
  }
  auto r = Remove(ctx, id);
  if (!r) return kit::Fail(r.error());
  return {};
}

// Returns the id of the new trash record, which is what Restore expects. The order is move,
// record, then row deletion, so that each failure leaves a known set of steps to undo.
kit::Result<std::string> Changes::Remove(const kit::Context& ctx, std::string_view raw_id) {
  std::string id(kit::TrimSpace(raw_id));
  if (id.empty()) return kit::Fail("archive entry id is required");
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  auto entry = repo_->GetEntry(ctx, id);
  if (!entry) return kit::Fail(entry.error());
  // Held until return, so an exclusive holder of ops_mu cannot come between the move on disk and
  // the store changes.
  kit::ReaderLock guard(core_->ops_mu);
  // Read before DeleteTree runs, because these rows are the source of the payload.
  auto rows = repo_->ListEntriesUnder(ctx, entry->RelPath);
  if (!rows) return kit::Fail(rows.error());
  const std::string& root = ws->RootPath;
  auto abs = absInsideRoot(root, entry->RelPath);
  if (!abs) return kit::Fail(abs.error());
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  if (auto s = checkBeneath(*real, entry->RelPath, Beneath::kParent); !s) return kit::Fail(s.error());
  harness::workspace::Workspace trash_ws;
  trash_ws.Root = root;
  // The first step that changes anything: failures above simply return, while store failures below
  // must call undo first.
  auto trash_path = trash_ws.MoveToTrash(*abs);
  if (!trash_path) return kit::Fail(trash_path.error());
  core_->touch(entry->RelPath, Core::Touch::kTree);
  const std::string& rel = entry->RelPath;
  // Gives nullopt when the item is back in place, otherwise the error, which the callers add to
  // the message of the failure that led here.
  auto undo = [&](std::string_view what) -> std::optional<kit::Error> {
    if (auto s = trash_ws.RestoreFromTrash(*trash_path, rel); !s) {
      kit::Log("restore archive after {} fail {}: {}", what, rel, s.error());
      return s.error();
    }
    return std::nullopt;
  };
  kit::OrderedJSON payload;
  payload["entries"] = kit::OrderedJSON::array();
  for (const ArchiveEntry& e : *rows) payload["entries"].push_back(trashEntryJSON(e));
  std::string text = kit::Dump(payload);
  std::string trash_id = kit::NewID();
  store::ArchiveTrash record{trash_id, root, *trash_path, rel, text, core_->clock->Now().UTC()};
  // The record must be stored before the rows go, since it then holds the only copy of their ids
  // and tags used by Restore. If the insert fails the rows still stand, and only the move needs
  // undoing.
  if (auto s = repo_->InsertTrash(ctx, record); !s) {
    if (auto u = undo("insert trash")) {
      return kit::Fail(kit::Error(fmt::format("insert archive trash {}: {} (restore: {})", rel, s.error().message(),
                                              u->message()),
                                  {s.error()}));
    }
    return kit::Fail(s.error());
  }
  auto deleted = repo_->DeleteTree(ctx, rel);
  if (!deleted) {
    // When the item cannot be moved back, this returns before DeleteTrash, so the record that says
    // where the item lies is kept.
    if (auto u = undo("delete tree")) {
      return kit::Fail(kit::Error(fmt::format("delete archive tree {}: {} (restore: {})", rel,
                                              deleted.error().message(), u->message()),
                                  {deleted.error()}));
    }
    // The item is back at its old path, so the record would point at a trash path it has left.
    if (auto d = repo_->DeleteTrash(ctx, trash_id); !d) {
      kit::Log("delete archive trash after rollback {}: {}", trash_id, d.error());
      return kit::Fail(kit::Error(fmt::format("delete archive tree {}: {} (remove trash record: {})", rel,
                                              deleted.error().message(), d.error().message()),
                                  {deleted.error()}));
    }
    return kit::Fail(deleted.error());
  }
  // The index may be absent. It is told only after the rows are gone, with what DeleteTree
  // returned.
  if (core_->index && !deleted->empty()) core_->index->Remove(*deleted);
  core_->publish("deleted", id);
  return trash_id;
}

kit::Result<ArchiveEntry> Changes::Restore(const kit::Context& ctx, std::string_view raw_id) {
  std::string trash_id(kit::TrimSpace(raw_id));
  if (trash_id.empty()) return kit::Fail("archive trash id is required");
  auto ws = core_->requireWorkspace(ctx);
  if (!ws) return kit::Fail(ws.error());
  auto record = repo_->GetTrash(ctx, trash_id);
  if (!record) return kit::Fail(record.error());
  auto entries = trashDecode(record->Payload);
  if (!entries) return kit::Fail(kit::LogWrap(entries.error(), "unmarshal archive trash {}", trash_id));
  // Also guarantees that entries->front() below is valid.
  if (entries->empty()) return kit::Failf("archive trash {} has no entries", trash_id);
  const std::string& root = ws->RootPath;
  if (!sameFolder(record->WorkspaceRoot, root)) return kit::Fail("archive trash workspace mismatch");
  // Sorts by the number of slashes, so parents come before their contents: "a" has 0, "a/b" has 1,
  // "a/b/c.md" has 2. restoreEntries creates rows in this order and rolls them back in reverse.
  std::stable_sort(entries->begin(), entries->end(), [](const ArchiveEntry& a, const ArchiveEntry& b) {
    return std::count(a.RelPath.begin(), a.RelPath.end(), '/') < std::count(b.RelPath.begin(), b.RelPath.end(), '/');
  });
  kit::ReaderLock guard(core_->ops_mu);
  // All paths must be free in the store before the disk is touched. Only a not-found error counts
  // as free; another lookup error stops the restore.
  for (const ArchiveEntry& e : *entries) {
    auto row = repo_->GetEntryByRelPath(ctx, e.RelPath);
    if (row) return kit::Fail(wrapDetail(store::ErrArchiveEntryExists, e.RelPath));
    if (!row.error().Is(store::ErrArchiveEntryNotFound)) return kit::Fail(row.error());
  }
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  if (auto s = checkBeneath(*real, record->OriginalRel, Beneath::kParent); !s) return kit::Fail(s.error());
  harness::workspace::Workspace trash_ws;
  trash_ws.Root = root;
  if (auto s = trash_ws.RestoreFromTrash(record->TrashPath, record->OriginalRel); !s) return kit::Fail(s.error());
  core_->touch(record->OriginalRel, Core::Touch::kTree);
  // The trash record has not been deleted yet, so once the item is back in the trash the same id
  // can be restored again.
  if (auto s = restoreEntries(ctx, *entries); !s) {
    std::string from = absOf(root, record->OriginalRel), to = absOf(root, record->TrashPath);
    // Back into the trash beneath the real root, as the restore came out.
    if (int err = internal::platform::RenameBeneathFD(*real, record->OriginalRel, record->TrashPath,
                                                      internal::platform::RenameMode::kNoReplace);
        err != 0) {
      kit::Error re = internal::platform::PathError("rename", from + " " + to, err);
      kit::Log("re-trash archive after restore fail {} -> {}: {}", from, to, re);
      return kit::Fail(kit::Error(
          fmt::format("restore archive entries: {} (re-trash: {})", s.error().message(), re.message()), {s.error()}));
    }
    return kit::Fail(s.error());
  }
  // Dropped only after both the item and its rows are back, since a failed restore still relies on
  // it.
  if (auto s = repo_->DeleteTrash(ctx, trash_id); !s) return kit::Fail(s.error());
  // Picks the entry that was removed by its original path; if none matches, the shallowest one
  // stands in.
  const ArchiveEntry* top = &entries->front();
  for (const ArchiveEntry& e : *entries) {
    if (e.RelPath == record->OriginalRel) {
      top = &e;
      break;
    }
  }
  // Read back from the store, so the caller gets the row as it now stands and not the payload's
  // copy.
  auto restored = repo_->GetEntry(ctx, top->ID);
  if (!restored) return kit::Fail(restored.error());
  // For a folder the file entries below it are queued, not the folder itself; a single file is
  // queued alone.
  if (restored->IsDir) {
    auto files = repo_->ListFileEntriesUnder(ctx, restored->RelPath);
    if (!files) return kit::Fail(kit::LogWrap(files.error(), "list archive files after restore {}", restored->RelPath));
    core_->enqueueUpsert(root, *files);
  } else {
    core_->enqueueUpsert(root, {*restored});
  }
  return *restored;
}

// Expects parents before children. On failure it deletes the rows it has created, newest first,
// and returns the first error; if one of those deletes fails, the rollback stops there and the
// message carries both errors.
kit::Status Changes::restoreEntries(const kit::Context& ctx, const std::vector<ArchiveEntry>& entries) {
  std::vector<std::string> created;
  auto rollback = [&](const kit::Error& first) -> kit::Error {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      if (auto d = repo_->DeleteEntry(ctx, *it); !d) {
        kit::Log("rollback restored archive entry {}: {}", *it, d.error());
        return kit::Error(fmt::format("{} (rollback entry {}: {})", first.message(), *it, d.error().message()), {first});
      }
    }
    return first;
  };
  // Tags deleted while the entry lay in the trash do not come back.
  auto existing = repo_->ListTags(ctx);
  if (!existing) return kit::Fail(existing.error());
  for (const ArchiveEntry& e : entries) {
    if (auto s = repo_->CreateEntry(ctx, e); !s) return kit::Fail(rollback(s.error()));
    // Noted straight after creation, so a failure in the colour, access time or tags below rolls
    // this entry back too.
    created.push_back(e.ID);
    if (!e.Color.empty()) {
      // Passes the saved UpdatedAt as the time of the change, not the current time.
      if (auto s = repo_->SetColor(ctx, e.ID, e.Color, e.UpdatedAt); !s) return kit::Fail(rollback(s.error()));
    }
    if (!e.AccessedAt.IsZero()) {
      if (auto s = repo_->TouchEntry(ctx, e.ID, e.AccessedAt); !s) return kit::Fail(rollback(s.error()));
    }
    std::vector<ArchiveTag> tags = e.Tags;
    filetree::KeepLiveTags(*existing, tags);
    std::vector<std::string> tag_ids;
    // Drops repeated ids and keeps the first of each: t1, t2, t1 becomes t1, t2.
    for (const ArchiveTag& t : tags) {
      if (std::find(tag_ids.begin(), tag_ids.end(), t.ID) == tag_ids.end()) tag_ids.push_back(t.ID);
    }
    if (!tag_ids.empty()) {
      if (auto s = repo_->ReplaceEntryTags(ctx, e.ID, tag_ids); !s) return kit::Fail(rollback(s.error()));
    }
  }
  return {};
}

}  // namespace app::archive
