// The file library: the workspace folder mirrored entry by entry, its
// listings and searches, imports and uploads, folders, opening, renames,
// copies, moves, the trash, summaries, tags, colours and the file bytes; one
// handler for each route group: the service, its entries and its catalog.
#include <memory>
#include <vector>

#include "app/archive/catalog.h"
#include "app/archive/changes.h"
#include "app/archive/imports.h"
#include "app/archive/opener.h"
#include "app/archive/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/view/view.h"
#include "internal/httpapi/files.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;
namespace httpapi = internal::httpapi;
namespace httpx = internal::httpx;

namespace {

// Upload forms keep this much in memory and the rest in temporary files.
constexpr size_t kArchiveFormMemory = 64u << 20;

// Builds the JSON array for a list of entries, in the order given. It starts from an explicit
// array, so an empty list answers [] rather than null. The listing, the recent entries and the
// ingest answer share it; search hits do not, as they carry more fields.
kit::OrderedJSON entriesJSON(const std::vector<store::ArchiveEntry>& list) {
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& e : list) out.push_back(view::ForRoute<view::ArchiveEntry>(e));
  return out;
}


// A query value that switches something on: exactly "1", or "true" in any
// letter case.
bool archiveQueryOn(const httpx::Request& req, std::string_view key) {
  // A missing key reads as the empty string and so as off. The value is compared untrimmed: "TRUE"
  // is on, while " 1", "yes" and "0" are off, without an error.
  std::string v = req.Query(key).value_or("");
  return v == "1" || kit::AsciiLower(v) == "true";
}

// The workspace folder, scans, listings, single entries and their bytes.
class ArchiveHandler {
 public:
  // The handler takes its share of the service by value and moves it in, so the service lives at
  // least as long as the handler.
  explicit ArchiveHandler(std::shared_ptr<archive::Service> archive) : archive_(std::move(archive)) {}

  void GetArchiveWorkspace(Exchange& ex);   // GET /archives/workspace
  void SetArchiveWorkspace(Exchange& ex);   // PUT /archives/workspace
  void PickArchiveWorkspace(Exchange& ex);  // POST /archives/workspace/pick
  void ScanArchive(Exchange& ex);           // POST /archives/scan
  void ListArchiveEntries(Exchange& ex);    // GET /archives/entries
  void GetArchiveEntry(Exchange& ex);       // GET /archives/entries/:id
  void GetArchiveEntryFile(Exchange& ex);   // GET /archives/entries/:id/file

 private:
  // The same service stands behind the other two handlers, so a workspace set here is the one they
  // work on.
  std::shared_ptr<archive::Service> archive_;
};

// Imports and uploads, folders, opening, renames, copies, moves and the
// trash.
class ArchiveEntryHandler {
 public:
  // Three helpers are built from one service pointer. The handler keeps no state of a request
  // itself; whatever lasts between calls lies behind these helpers.
  explicit ArchiveEntryHandler(const std::shared_ptr<archive::Service>& archive)
      : changes_(archive), imports_(archive), opener_(archive) {}

  void ImportArchiveFiles(Exchange& ex);   // POST /archives/entries/import
  void ImportArchiveFolder(Exchange& ex);  // POST /archives/entries/import-folder
  void IngestArchiveFiles(Exchange& ex);   // POST /archives/entries/ingest
  void MkdirArchiveEntry(Exchange& ex);    // POST /archives/entries/mkdir
  void OpenArchiveEntry(Exchange& ex);     // POST /archives/entries/:id/open
  void RevealArchiveEntry(Exchange& ex);   // POST /archives/entries/:id/reveal
  void RenameArchiveEntry(Exchange& ex);   // POST /archives/entries/:id/rename
  void CopyArchiveEntry(Exchange& ex);     // POST /archives/entries/:id/copy
  void MoveArchiveEntry(Exchange& ex);     // POST /archives/entries/:id/move
  void DeleteArchiveEntry(Exchange& ex);   // DELETE /archives/entries/:id
  void RestoreArchiveTrash(Exchange& ex);  // POST /archives/trash/:id/restore

 private:
  // Behind every route here that changes entries already in the library, and behind mkdir and
  // restore; the two members below serve the routes that bring files in and those that open them.
  archive::Changes changes_;
  archive::Imports imports_;
  archive::Opener opener_;
};

// Searches, the recent entries, summaries, tags and colours.
class ArchiveCatalogHandler {
 public:
  explicit ArchiveCatalogHandler(const std::shared_ptr<archive::Service>& archive) : catalog_(archive) {}

  void SearchArchiveEntries(Exchange& ex);      // GET /archives/search
  void ListRecentArchiveEntries(Exchange& ex);  // GET /archives/recent
  void UpdateArchiveEntry(Exchange& ex);        // PUT /archives/entries/:id
  void SetArchiveEntryColor(Exchange& ex);      // PUT /archives/entries/:id/color
  void ListArchiveTags(Exchange& ex);           // GET /archives/tags

 private:
  // Holds the tag and summary side of the library; search and the recent list also go through it.
  archive::Catalog catalog_;
};

}  // namespace

// An unset workspace is not an error here: the answer is then a view with empty texts and zero
// counts. Whatever does fail is reported with kFailed, not with the archive status table.
void ArchiveHandler::GetArchiveWorkspace(Exchange& ex) {
  auto view = archive_->Workspace(ex.req.ctx);
  if (!view) {
    fail(ex, view.error(), kFailed);
    return;
  }
  reply(ex, view::ArchiveWorkspace(*view));
}

void ArchiveHandler::SetArchiveWorkspace(Exchange& ex) {
  // A body that cannot be decoded is the client's mistake and is answered with kRefused before the
  // service is called, so a bad request changes nothing. The other routes with a JSON body keep
  // this order too.
  auto body = decodeJSON(ex.req, {{"root_path", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // From here on errors go through kArchiveStatuses, which picks the status by the kind of error:
  // an unset workspace gives 404, a path that is not allowed 400, an occupied place 409.
  auto view = archive_->SetWorkspace(ex.req.ctx, Str(*body, "root_path"));
  if (!view) {
    fail(ex, view.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ArchiveWorkspace(*view));
}

// Only reports the folder that was picked and does not set it: the client sends the path back with
// PUT /archives/workspace to use it.
void ArchiveHandler::PickArchiveWorkspace(Exchange& ex) {
  auto picked = archive_->PickDirectory();
  if (!picked) {
    fail(ex, picked.error(), kFailed);
    return;
  }
  kit::OrderedJSON j;
  j["cancelled"] = picked->Cancelled;
  // Backing out of the picker is a success with cancelled set. The path key is still sent, as an
  // empty string, so the answer has the same shape either way.
  j["path"] = picked->Cancelled ? std::string() : picked->Path;
  reply(ex, j);
}

void ArchiveHandler::ScanArchive(Exchange& ex) {
  // The scan comes first and the workspace is read after it returns, so the counts and the scan
  // time in the answer are those after the scan. A failed scan ends the route before that read.
  if (auto st = archive_->Scan(ex.req.ctx); !st) {
    fail(ex, st.error(), kArchiveStatuses);
    return;
  }
  auto view = archive_->Workspace(ex.req.ctx);
  if (!view) {
    fail(ex, view.error(), kFailed);
    return;
  }
  reply(ex, view::ArchiveWorkspace(*view));
}

void ArchiveHandler::ListArchiveEntries(Exchange& ex) {
  // Without dir the empty string is passed, which lists the top of the workspace. With dirs_only
  // on, files are left out.
  auto list = archive_->List(ex.req.ctx, ex.req.Query("dir").value_or(""), archiveQueryOn(ex.req, "dirs_only"));
  if (!list) {
    fail(ex, list.error(), kArchiveStatuses);
    return;
  }
  reply(ex, entriesJSON(*list));
}

void ArchiveCatalogHandler::SearchArchiveEntries(Exchange& ex) {
  // Only the scope is trimmed here. Query, name pattern and tag id go on exactly as sent, and a
  // missing one becomes an empty string, which does not narrow the search. With no parameters at
  // all the search therefore returns every file.
  std::string scope(kit::TrimSpace(ex.req.Query("scope").value_or("")));
  store::ArchiveSearch filter;
  filter.Query = ex.req.Query("q").value_or("");
  filter.NamePattern = ex.req.Query("name").value_or("");
  filter.TagID = ex.req.Query("tag_id").value_or("");
  auto hits = catalog_.SearchWithContent(ex.req.ctx, filter, scope);
  if (!hits) {
    fail(ex, hits.error(), kArchiveStatuses);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  // Hits have their own view because they add a snippet and the fields that matched to the entry.
  for (const auto& h : *hits) out.push_back(view::ArchiveHit(h));
  reply(ex, out);
}

void ArchiveCatalogHandler::ListRecentArchiveEntries(Exchange& ex) {
  // Without a limit ten entries are asked for. Values outside 1 to 100, such as 0 or 101, are
  // refused with 400 before the catalog is asked.
  auto limit = queryLimit(ex.req, 10);
  if (!limit) {
    fail(ex, limit.error(), kRefused);
    return;
  }
  auto list = catalog_.ListRecent(ex.req.ctx, *limit);
  if (!list) {
    fail(ex, list.error(), kArchiveStatuses);
    return;
  }
  reply(ex, entriesJSON(*list));
}

void ArchiveHandler::GetArchiveEntry(Exchange& ex) {
  // The id comes from the :id part of the route path.
  auto e = archive_->Get(ex.req.ctx, ex.req.Param("id"));
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveEntryHandler::ImportArchiveFiles(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // Picking and importing are one call, so a failure of either arrives here as one error.
  auto r = imports_.PickAndImportFiles(ex.req.ctx, Str(*body, "dest_dir"));
  if (!r) {
    fail(ex, r.error(), kArchiveStatuses);
    return;
  }
  // A cancelled pick takes this path as well: it is a normal answer with its flag set, and the
  // client must look at the flag rather than at the status.
  reply(ex, view::ArchiveImport(r->Cancelled, r->Entries));
}

// Follows the same steps as the file import; only the picker call differs, and the answer has the
// same shape.
void ArchiveEntryHandler::ImportArchiveFolder(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto r = imports_.PickAndImportFolder(ex.req.ctx, Str(*body, "dest_dir"));
  if (!r) {
    fail(ex, r.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ArchiveImport(r->Cancelled, r->Entries));
}

void ArchiveEntryHandler::IngestArchiveFiles(Exchange& ex) {
  // The form, and with it every temporary file, goes when the route ends.
  auto upload = httpapi::ReadUploadForm(ex.req, kArchiveFormMemory, "files",
                                        {"archive ingest form", "ingest files are required", "ingest file",
                                         "archive ingest file"});
  // Covers a body that is not a form as well as a form without files. Both give 400, with texts
  // built from the words passed in above.
  if (!upload) {
    fail(ex, upload.error(), kRefused);
    return;
  }
  std::vector<archive::Upload> uploads;
  // The uploads only borrow the bodies through plain pointers. The form still owns them, so it
  // must stay alive until IngestFiles has returned; moving it into a narrower scope would leave
  // the pointers dangling.
  for (const auto& part : upload->files) uploads.push_back({part.name, part.body.get()});
  // The whole batch goes in one call, into one folder named by a form field. Stored names may
  // differ from those sent, since a taken name gets a suffix.
  auto stored = imports_.IngestFiles(ex.req.ctx, upload->Value("dest_dir"), uploads);
  if (!stored) {
    fail(ex, stored.error(), kArchiveStatuses);
    return;
  }
  kit::OrderedJSON j;
  // The list is wrapped in an object under "entries", unlike the bare array of the listing routes.
  j["entries"] = entriesJSON(*stored);
  reply(ex, j);
}

void ArchiveEntryHandler::MkdirArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}, {"name", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // A body with only a name is enough: without dest_dir the folder is made at the top of the
  // workspace.
  auto e = changes_.Mkdir(ex.req.ctx, Str(*body, "dest_dir"), Str(*body, "name"));
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveEntryHandler::OpenArchiveEntry(Exchange& ex) {
  // No body is read for this route or for reveal; the id in the path is the whole request, and the
  // entry is sent back on success.
  auto e = opener_.Open(ex.req.ctx, ex.req.Param("id"));
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveEntryHandler::RevealArchiveEntry(Exchange& ex) {
  auto e = opener_.Reveal(ex.req.ctx, ex.req.Param("id"));
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveEntryHandler::RenameArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The path says which entry, the body gives its new name. The entry keeps its id through the
  // rename, so clients can go on using it.
  auto e = changes_.Rename(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"));
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveEntryHandler::CopyArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The source is the id in the path and the target a folder, not a full path with a new name.
  auto e = changes_.Copy(ex.req.ctx, ex.req.Param("id"), Str(*body, "dest_dir"));
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveEntryHandler::MoveArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"dest_dir", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // An empty dest_dir means the top of the workspace. Moving a folder into its own subtree is
  // refused with 400.
  auto e = changes_.Move(ex.req.ctx, ex.req.Param("id"), Str(*body, "dest_dir"));
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveEntryHandler::DeleteArchiveEntry(Exchange& ex) {
  // Removal puts the entry in the trash and returns the id of the trash record. The client needs
  // that id, not the entry id, to restore it, which is why it is part of the answer.
  auto trash = changes_.Remove(ex.req.ctx, ex.req.Param("id"));
  if (!trash) {
    fail(ex, trash.error(), kArchiveStatuses);
    return;
  }
  kit::OrderedJSON j;
  j["ok"] = true;
  j["trash_id"] = *trash;
  reply(ex, j);
}

void ArchiveEntryHandler::RestoreArchiveTrash(Exchange& ex) {
  // Here :id is a trash id. A record that has already been restored gives 404, and a place taken
  // in the meantime gives 409.
  auto e = changes_.Restore(ex.req.ctx, ex.req.Param("id"));
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveHandler::GetArchiveEntryFile(Exchange& ex) {
  // Yields a pair: the path on disk first, the content type second. A folder is refused at this
  // step with 400, so only files reach the serving call below.
  auto file = archive_->FilePath(ex.req.ctx, ex.req.Param("id"));
  if (!file) {
    fail(ex, file.error(), kArchiveStatuses);
    return;
  }
  // Opened again beneath the workspace folder, so that a link that leads
  // out of it is refused here too.
  httpapi::ServeUserFile(ex, {.path = file->first,
                              .within = archive_->CurrentRoot(ex.req.ctx),
                              .content_type = file->second});
}

void ArchiveCatalogHandler::UpdateArchiveEntry(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"summary", Field::kString}, {"tag_names", Field::kStrings}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // Both fields are replaced together. One left out of the body is read as empty and so clears
  // what was stored: an empty object removes the summary and all tags. A client that changes one
  // must send the other along.
  archive::MetaInput meta{Str(*body, "summary"), Strs(*body, "tag_names")};
  auto e = catalog_.UpdateMeta(ex.req.ctx, ex.req.Param("id"), meta);
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveCatalogHandler::SetArchiveEntryColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The colour is passed on as sent. Checking it is up to the catalog, which trims it and refuses
  // names it does not know.
  auto e = catalog_.SetColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color"));
  if (!e) {
    fail(ex, e.error(), kArchiveStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::ArchiveEntry>(*e));
}

void ArchiveCatalogHandler::ListArchiveTags(Exchange& ex) {
  // There is no id or path to get wrong in this route, so an error is reported with kFailed rather
  // than through the archive table.
  auto tags = catalog_.ListTags(ex.req.ctx);
  if (!tags) {
    fail(ex, tags.error(), kFailed);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& t : *tags) out.push_back(view::ForRoute<view::ArchiveTag>(t));
  reply(ex, out);
}

// Builds the route table around one service. The paths leave out the /api prefix under which the
// server is called.
internal::httpx::Routes ArchiveRoutes(std::shared_ptr<archive::Service> archive) {
  using internal::httpx::Bind;
  // Each handler is made once and shared by its routes. The service pointer is copied each time
  // and not moved, because the handlers below and the live route in the table still need it.
  auto service = std::make_shared<ArchiveHandler>(archive);
  auto entries = std::make_shared<ArchiveEntryHandler>(archive);
  auto catalog = std::make_shared<ArchiveCatalogHandler>(archive);
  // Fixed words such as import and mkdir stand where other routes have :id. They do not clash,
  // since no POST route ends at /archives/entries/:id; adding one would make the match ambiguous.
  return {
      {"GET", "/archives/live", ArchiveLive(archive)},
      {"GET", "/archives/workspace", Bind(service, &ArchiveHandler::GetArchiveWorkspace)},
      {"PUT", "/archives/workspace", Bind(service, &ArchiveHandler::SetArchiveWorkspace)},
      {"POST", "/archives/workspace/pick", Bind(service, &ArchiveHandler::PickArchiveWorkspace)},
      {"POST", "/archives/scan", Bind(service, &ArchiveHandler::ScanArchive)},
      {"GET", "/archives/entries", Bind(service, &ArchiveHandler::ListArchiveEntries)},
      {"GET", "/archives/search", Bind(catalog, &ArchiveCatalogHandler::SearchArchiveEntries)},
      {"GET", "/archives/recent", Bind(catalog, &ArchiveCatalogHandler::ListRecentArchiveEntries)},
      {"GET", "/archives/entries/:id", Bind(service, &ArchiveHandler::GetArchiveEntry)},
      {"POST", "/archives/entries/import", Bind(entries, &ArchiveEntryHandler::ImportArchiveFiles)},
      {"POST", "/archives/entries/import-folder", Bind(entries, &ArchiveEntryHandler::ImportArchiveFolder)},
      {"POST", "/archives/entries/ingest", Bind(entries, &ArchiveEntryHandler::IngestArchiveFiles)},
      {"POST", "/archives/entries/mkdir", Bind(entries, &ArchiveEntryHandler::MkdirArchiveEntry)},
      {"POST", "/archives/entries/:id/open", Bind(entries, &ArchiveEntryHandler::OpenArchiveEntry)},
      {"POST", "/archives/entries/:id/reveal", Bind(entries, &ArchiveEntryHandler::RevealArchiveEntry)},
      {"POST", "/archives/entries/:id/rename", Bind(entries, &ArchiveEntryHandler::RenameArchiveEntry)},
      {"POST", "/archives/entries/:id/copy", Bind(entries, &ArchiveEntryHandler::CopyArchiveEntry)},
      {"POST", "/archives/entries/:id/move", Bind(entries, &ArchiveEntryHandler::MoveArchiveEntry)},
      {"DELETE", "/archives/entries/:id", Bind(entries, &ArchiveEntryHandler::DeleteArchiveEntry)},
      {"POST", "/archives/trash/:id/restore", Bind(entries, &ArchiveEntryHandler::RestoreArchiveTrash)},
      {"GET", "/archives/entries/:id/file", Bind(service, &ArchiveHandler::GetArchiveEntryFile)},
      {"PUT", "/archives/entries/:id", Bind(catalog, &ArchiveCatalogHandler::UpdateArchiveEntry)},
      {"PUT", "/archives/entries/:id/color", Bind(catalog, &ArchiveCatalogHandler::SetArchiveEntryColor)},
      {"GET", "/archives/tags", Bind(catalog, &ArchiveCatalogHandler::ListArchiveTags)},
  };
}

}  // namespace app::handler
