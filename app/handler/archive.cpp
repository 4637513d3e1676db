// The file library: the workspace folder mirrored entry by entry, its
// listings and searches, imports and uploads, folders, opening, renames,
// copies, moves, the trash, summaries, tags, colours and the file bytes.
#include <memory>
#include <vector>

#include "app/archive/service.h"
#include "app/handler/handler.h"
#include "internal/httpapi/files.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;
namespace httpapi = internal::httpapi;
namespace httpx = internal::httpx;

namespace {

// Upload forms keep this much in memory and the rest in temporary files.
constexpr size_t kArchiveFormMemory = 64u << 20;

kit::OrderedJSON archiveTagJSON(const store::ArchiveTag& t) {
  kit::OrderedJSON j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["created_at"] = formatTime(t.CreatedAt);
  j["updated_at"] = formatTime(t.UpdatedAt);
  return j;
}

kit::OrderedJSON entryJSON(const store::ArchiveEntry& e) {
  kit::OrderedJSON tags = kit::OrderedJSON::array();
  for (const auto& t : e.Tags) tags.push_back(archiveTagJSON(t));
  kit::OrderedJSON j;
  j["id"] = e.ID;
  j["rel_path"] = e.RelPath;
  j["parent_path"] = e.ParentPath;
  j["name"] = e.Name;
  j["is_dir"] = e.IsDir;
  j["size"] = e.Size;
  j["mod_time"] = formatTime(e.ModTime);
  j["summary"] = e.Summary;
  j["has_dir_child"] = e.HasDirChild;
  j["tags"] = std::move(tags);
  j["color"] = e.Color;
  j["accessed_at"] = formatOptionalTime(e.AccessedAt);
  j["created_at"] = formatTime(e.CreatedAt);
  j["updated_at"] = formatTime(e.UpdatedAt);
  return j;
}

kit::OrderedJSON entriesJSON(const std::vector<store::ArchiveEntry>& list) {
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& e : list) out.push_back(entryJSON(e));
  return out;
}

kit::OrderedJSON workspaceJSON(const archive::WorkspaceView& v) {
  kit::OrderedJSON j;
  j["root_path"] = v.RootPath;
  j["last_scanned_at"] = formatOptionalTime(v.LastScannedAt);
  j["last_scan_error"] = v.LastScanError;
  j["entry_count"] = v.EntryCount;
  j["total_size"] = v.TotalSize;
  j["scanning"] = v.Scanning;
  j["updated_at"] = formatOptionalTime(v.UpdatedAt);
  return j;
}

kit::OrderedJSON importJSON(const archive::ImportResult& r) {
  kit::OrderedJSON j;
  j["cancelled"] = r.Cancelled;
  j["entries"] = entriesJSON(r.Entries);
  return j;
}

// A query value that switches something on: exactly "1", or "true" in any
// letter case.
bool archiveQueryOn(const httpx::Request& req, std::string_view key) {
  std::string v = req.Query(key).value_or("");
  return v == "1" || kit::AsciiLower(v) == "true";
}

}  // namespace

void Handler::GetArchiveWorkspace(Exchange& ex) {
  auto view = deps_.archives->Workspace(ex.req.ctx);
  if (!view) {
    fail(ex, 500, view.error());
    return;
  }
  reply(ex, workspaceJSON(*view));
}

void Handler::SetArchiveWorkspace(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"root_path", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto view = deps_.archives->SetWorkspace(ex.req.ctx, Str(*body, "root_path"));
  if (!view) {
    fail(ex, statusForApp(view.error()), view.error());
    return;
  }
  reply(ex, workspaceJSON(*view));
}

void Handler::PickArchiveWorkspace(Exchange& ex) {
  auto picked = deps_.archives->PickDirectory();
  if (!picked) {
    fail(ex, 500, picked.error());
    return;
  }
  kit::OrderedJSON j;
  j["cancelled"] = picked->Cancelled;
  j["path"] = picked->Cancelled ? std::string() : picked->Path;
  reply(ex, j);
}

void Handler::ScanArchive(Exchange& ex) {
  if (auto st = deps_.archives->Scan(ex.req.ctx); !st) {
    fail(ex, statusForApp(st.error()), st.error());
    return;
  }
  auto view = deps_.archives->Workspace(ex.req.ctx);
  if (!view) {
    fail(ex, 500, view.error());
    return;
  }
  reply(ex, workspaceJSON(*view));
}

void Handler::ListArchiveEntries(Exchange& ex) {
  auto list = deps_.archives->List(ex.req.ctx, ex.req.Query("dir").value_or(""), archiveQueryOn(ex.req, "dirs_only"));
  if (!list) {
    fail(ex, statusForApp(list.error()), list.error());
    return;
  }
  reply(ex, entriesJSON(*list));
}

void Handler::SearchArchiveEntries(Exchange& ex) {
  std::string scope(kit::TrimSpace(ex.req.Query("scope").value_or("")));
  store::ArchiveSearch filter;
  filter.Query = ex.req.Query("q").value_or("");
  filter.NamePattern = ex.req.Query("name").value_or("");
  filter.TagID = ex.req.Query("tag_id").value_or("");
  auto hits = deps_.archives->SearchWithContent(ex.req.ctx, filter, scope);
  if (!hits) {
    fail(ex, statusForApp(hits.error()), hits.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& h : *hits) {
    kit::OrderedJSON j = entryJSON(h.Entry);
    j["snippet"] = h.Snippet;
    j["hit_fields"] = h.HitFields ? kit::OrderedJSON(*h.HitFields) : kit::OrderedJSON();
    out.push_back(std::move(j));
  }
  reply(ex, out);
}

void Handler::ListRecentArchiveEntries(Exchange& ex) {
  auto limit = queryLimit(ex.req, 10);
  if (!limit) {
    fail(ex, 400, limit.error());
    return;
  }
  auto list = deps_.archives->ListRecent(ex.req.ctx, *limit);
  if (!list) {
    fail(ex, statusForApp(list.error()), list.error());
    return;
  }
  reply(ex, entriesJSON(*list));
}

void Handler::GetArchiveEntry(Exchange& ex) {
  auto e = deps_.archives->Get(ex.req.ctx, ex.req.Param("id"));
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::ImportArchiveFiles(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto r = deps_.archives->PickAndImportFiles(ex.req.ctx, Str(*body, "dest_dir"));
  if (!r) {
    fail(ex, statusForApp(r.error()), r.error());
    return;
  }
  reply(ex, importJSON(*r));
}

void Handler::ImportArchiveFolder(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto r = deps_.archives->PickAndImportFolder(ex.req.ctx, Str(*body, "dest_dir"));
  if (!r) {
    fail(ex, statusForApp(r.error()), r.error());
    return;
  }
  reply(ex, importJSON(*r));
}

void Handler::IngestArchiveFiles(Exchange& ex) {
  // The form, and with it every temporary file, goes when the route ends.
  auto upload = httpapi::ReadUploadForm(ex.req, kArchiveFormMemory, "files",
                                        {"archive ingest form", "ingest files are required", "ingest file",
                                         "archive ingest file"});
  if (!upload) {
    fail(ex, 400, upload.error());
    return;
  }
  std::vector<archive::Upload> uploads;
  for (const auto& part : upload->files) uploads.push_back({part.name, part.body.get()});
  auto stored = deps_.archives->IngestFiles(ex.req.ctx, upload->Value("dest_dir"), uploads);
  if (!stored) {
    fail(ex, statusForApp(stored.error()), stored.error());
    return;
  }
  kit::OrderedJSON j;
  j["entries"] = entriesJSON(*stored);
  reply(ex, j);
}

void Handler::MkdirArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}, {"name", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto e = deps_.archives->Mkdir(ex.req.ctx, Str(*body, "dest_dir"), Str(*body, "name"));
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::OpenArchiveEntry(Exchange& ex) {
  auto e = deps_.archives->Open(ex.req.ctx, ex.req.Param("id"));
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::RevealArchiveEntry(Exchange& ex) {
  auto e = deps_.archives->Reveal(ex.req.ctx, ex.req.Param("id"));
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::RenameArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto e = deps_.archives->Rename(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"));
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::CopyArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto e = deps_.archives->Copy(ex.req.ctx, ex.req.Param("id"), Str(*body, "dest_dir"));
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::MoveArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto e = deps_.archives->Move(ex.req.ctx, ex.req.Param("id"), Str(*body, "dest_dir"));
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::DeleteArchiveEntry(Exchange& ex) {
  auto trash = deps_.archives->Remove(ex.req.ctx, ex.req.Param("id"));
  if (!trash) {
    fail(ex, statusForApp(trash.error()), trash.error());
    return;
  }
  kit::OrderedJSON j;
  j["ok"] = true;
  j["trash_id"] = *trash;
  reply(ex, j);
}

void Handler::RestoreArchiveTrash(Exchange& ex) {
  auto e = deps_.archives->Restore(ex.req.ctx, ex.req.Param("id"));
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::GetArchiveEntryFile(Exchange& ex) {
  auto file = deps_.archives->FilePath(ex.req.ctx, ex.req.Param("id"));
  if (!file) {
    fail(ex, statusForApp(file.error()), file.error());
    return;
  }
  // Opened again beneath the workspace folder, so that a link that leads
  // out of it is refused here too.
  httpapi::ServeUserFile(ex, {.path = file->first,
                              .within = deps_.archives->CurrentRoot(ex.req.ctx),
                              .content_type = file->second});
}

void Handler::UpdateArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"summary", Field::kString}, {"tag_names", Field::kStrings}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  archive::MetaInput meta{Str(*body, "summary"), Strs(*body, "tag_names")};
  auto e = deps_.archives->UpdateMeta(ex.req.ctx, ex.req.Param("id"), meta);
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::SetArchiveEntryColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto e = deps_.archives->SetColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color"));
  if (!e) {
    fail(ex, statusForApp(e.error()), e.error());
    return;
  }
  reply(ex, entryJSON(*e));
}

void Handler::ListArchiveTags(Exchange& ex) {
  auto tags = deps_.archives->ListTags(ex.req.ctx);
  if (!tags) {
    fail(ex, 500, tags.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& t : *tags) out.push_back(archiveTagJSON(t));
  reply(ex, out);
}

}  // namespace app::handler
