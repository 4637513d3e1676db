// The workspace HTTP API: one Handler whose methods answer the workspace
// routes under /api (file library, knowledge base, datasources, welcome
// guide, local paths and the live change sockets), and the helpers those
// routes share. Each route decodes its input, calls one service operation
// and maps a failure to a status with statusForApp. The Handler holds
// references only; its fields are fixed before serving starts, so its
// methods run on many request threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/httpapi/decode.h"
#include "internal/httpapi/reply.h"
#include "internal/httpx/exchange.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/timefmt.h"

namespace app::datasource {
class Service;
}
namespace app::archive {
class Service;
}
namespace app::knowledge {
class Service;
}
namespace app::localpath {
struct Service;
}

namespace app::handler {

using internal::httpapi::decodeJSON;
using internal::httpapi::fail;
using internal::httpapi::Field;
using internal::httpapi::ok;
using internal::httpapi::reply;
using internal::httpapi::Str;
using internal::httpapi::Strs;

// The services a Handler answers from, in the order New checks them. Each
// one is required.
struct Deps {
  std::shared_ptr<datasource::Service> datasources;
  std::shared_ptr<archive::Service> archives;
  std::shared_ptr<knowledge::Service> knowledge;
  std::shared_ptr<localpath::Service> local_paths;
  std::string data_dir;
};

class Handler {
 public:
  // The members of deps are checked in their declared order and the first
  // missing one is named in the error ("archive service is required").
  static kit::Result<std::shared_ptr<Handler>> New(Deps deps);

  // Live change sockets (live.cpp).
  void LiveArchive(internal::httpx::Exchange& ex);  // GET /archives/live

  // Welcome guide and local paths (welcome.cpp, localpath.cpp).
  void GetWelcomeGuide(internal::httpx::Exchange& ex);   // GET /welcome-guide
  void SaveWelcomeGuide(internal::httpx::Exchange& ex);  // PUT /welcome-guide
  void OpenLocalPath(internal::httpx::Exchange& ex);     // POST /local-path/open

  // Datasources and their categories (datasource.cpp).
  void ListDatasources(internal::httpx::Exchange& ex);           // GET /datasources
  void CreateDatasource(internal::httpx::Exchange& ex);          // POST /datasources
  void UpdateDatasource(internal::httpx::Exchange& ex);          // PUT /datasources/:id
  void DeleteDatasource(internal::httpx::Exchange& ex);          // DELETE /datasources/:id
  void ConnectDatasource(internal::httpx::Exchange& ex);         // POST /datasources/:id/connect
  void DisconnectDatasource(internal::httpx::Exchange& ex);      // POST /datasources/:id/disconnect
  void ListDatasourceCategories(internal::httpx::Exchange& ex);  // GET /datasource-categories
  void CreateDatasourceCategory(internal::httpx::Exchange& ex);  // POST /datasource-categories
  void UpdateDatasourceCategory(internal::httpx::Exchange& ex);  // PUT /datasource-categories/:id
  void DeleteDatasourceCategory(internal::httpx::Exchange& ex);  // DELETE /datasource-categories/:id

  // File library (archive.cpp).
  void GetArchiveWorkspace(internal::httpx::Exchange& ex);       // GET /archives/workspace
  void SetArchiveWorkspace(internal::httpx::Exchange& ex);       // PUT /archives/workspace
  void PickArchiveWorkspace(internal::httpx::Exchange& ex);      // POST /archives/workspace/pick
  void ScanArchive(internal::httpx::Exchange& ex);               // POST /archives/scan
  void ListArchiveEntries(internal::httpx::Exchange& ex);        // GET /archives/entries
  void SearchArchiveEntries(internal::httpx::Exchange& ex);      // GET /archives/search
  void ListRecentArchiveEntries(internal::httpx::Exchange& ex);  // GET /archives/recent
  void GetArchiveEntry(internal::httpx::Exchange& ex);           // GET /archives/entries/:id
  void ImportArchiveFiles(internal::httpx::Exchange& ex);        // POST /archives/entries/import
  void ImportArchiveFolder(internal::httpx::Exchange& ex);       // POST /archives/entries/import-folder
  void IngestArchiveFiles(internal::httpx::Exchange& ex);        // POST /archives/entries/ingest
  void MkdirArchiveEntry(internal::httpx::Exchange& ex);         // POST /archives/entries/mkdir
  void OpenArchiveEntry(internal::httpx::Exchange& ex);          // POST /archives/entries/:id/open
  void RevealArchiveEntry(internal::httpx::Exchange& ex);        // POST /archives/entries/:id/reveal
  void RenameArchiveEntry(internal::httpx::Exchange& ex);        // POST /archives/entries/:id/rename
  void CopyArchiveEntry(internal::httpx::Exchange& ex);          // POST /archives/entries/:id/copy
  void MoveArchiveEntry(internal::httpx::Exchange& ex);          // POST /archives/entries/:id/move
  void DeleteArchiveEntry(internal::httpx::Exchange& ex);        // DELETE /archives/entries/:id
  void RestoreArchiveTrash(internal::httpx::Exchange& ex);       // POST /archives/trash/:id/restore
  void GetArchiveEntryFile(internal::httpx::Exchange& ex);       // GET /archives/entries/:id/file
  void UpdateArchiveEntry(internal::httpx::Exchange& ex);        // PUT /archives/entries/:id
  void SetArchiveEntryColor(internal::httpx::Exchange& ex);      // PUT /archives/entries/:id/color
  void ListArchiveTags(internal::httpx::Exchange& ex);           // GET /archives/tags

  // Knowledge base (knowledge.cpp).
  void ListKnowledgeTree(internal::httpx::Exchange& ex);        // GET /project/tree
  void CountKnowledge(internal::httpx::Exchange& ex);           // GET /project/count
  void ListKnowledgeTags(internal::httpx::Exchange& ex);        // GET /project/tags
  void ListKnowledgeNodes(internal::httpx::Exchange& ex);       // GET /project/nodes
  void GetKnowledgeAccept(internal::httpx::Exchange& ex);       // GET /project/accept
  void GetKnowledgeWorkspace(internal::httpx::Exchange& ex);    // GET /project/workspace
  void CreateKnowledgeFolder(internal::httpx::Exchange& ex);    // POST /project/folders
  void AddKnowledgeFiles(internal::httpx::Exchange& ex);        // POST /project/files
  void AddKnowledgeFromArchive(internal::httpx::Exchange& ex);  // POST /project/from-archive
  void GetKnowledgeNode(internal::httpx::Exchange& ex);         // GET /project/nodes/:id
  void RenameKnowledgeNode(internal::httpx::Exchange& ex);      // PUT /project/nodes/:id
  void UpdateKnowledgeNodeMeta(internal::httpx::Exchange& ex);  // PUT /project/nodes/:id/meta
  void SetKnowledgeNodeColor(internal::httpx::Exchange& ex);    // PUT /project/nodes/:id/color
  void MoveKnowledgeNode(internal::httpx::Exchange& ex);        // POST /project/nodes/:id/move
  void CopyKnowledgeNode(internal::httpx::Exchange& ex);        // POST /project/nodes/:id/copy
  void DeleteKnowledgeNode(internal::httpx::Exchange& ex);      // DELETE /project/nodes/:id
  void RestoreKnowledgeTrash(internal::httpx::Exchange& ex);    // POST /project/trash/:id/restore
  void GetKnowledgeNodeFile(internal::httpx::Exchange& ex);     // GET /project/nodes/:id/file

 private:
  Handler() = default;

  // The welcome guide's flag file.
  std::string welcomeGuidePath() const;
  kit::Result<bool> readWelcomeGuideDone() const;
  kit::Status writeWelcomeGuideDone() const;

  // The take-over of a file library folder into the knowledge base.
  kit::Status importArchiveFolder(const kit::Context& ctx, const std::string& entry_rel, const std::string& name,
                                  const std::string& parent, kit::OrderedJSON& out);
  kit::Result<kit::OrderedJSON> importArchiveFile(const kit::Context& ctx, const std::string& entry_id,
                                           const std::string& name, const std::string& parent, bool checked);

  Deps deps_;
};

// The status of a failed service operation: the file library's errors
// first, then the fixed error values of the other services, 400 otherwise.
int statusForApp(const kit::Error& err);

// The query parameter limit: default when absent or blank, else 1 to 100
// ("limit must be > 0", "limit must be <= 100", "limit: <parser error>").
kit::Result<int> queryLimit(const internal::httpx::Request& req, int fallback);

// RFC 3339 in UTC with "Z" and the fraction only when not zero; the
// optional form gives "" for the zero time.
std::string formatTime(const kit::Time& t);
std::string formatOptionalTime(const kit::Time& t);

}  // namespace app::handler
