/*
 * Translates between the file library's and the knowledge base's own file and hit records and
 * those of app::fts, so that one service class can back both. File lists are converted by
 * indexAdapterFiles and handed to the service's Enqueue calls; searches run through
 * indexAdapterSearch, which converts the hits on the way back. Removals and drops pass straight
 * through.
 */
#include "cmd/server/index_adapters.h"

#include "app/fts/service.h"

namespace cmd::server {

namespace {

// Both sources hand their files in a record of the index's own shape.
template <typename F>
std::vector<app::fts::File> indexAdapterFiles(const std::vector<F>& files) {
  // The braces below fill File by position, so the values must keep its field order; two
  // neighbours of one type swapped would still compile.
  std::vector<app::fts::File> out;
  out.reserve(files.size());
  for (const F& f : files) out.push_back(app::fts::File{f.ID, f.RelPath, f.ParentPath, f.Title, f.Size, f.ModTime});
  return out;
}

// H appears only in the result, so callers must name it; it must be buildable from a source id and
// a snippet, in that order.
template <typename H>
kit::Result<std::vector<H>> indexAdapterSearch(app::fts::Service& svc, const kit::Context& ctx,
                                               std::string_view query, int limit) {
  // A failed search returns the service's error; one without hits succeeds with an empty vector.
  auto hits = svc.Search(ctx, std::string(query), limit);
  if (!hits) return kit::Fail(hits.error());
  std::vector<H> out;
  out.reserve(hits->size());
  for (const app::fts::Hit& h : *hits) out.push_back(H{h.SourceID, h.Snippet});
  return out;
}

}  // namespace

void ArchiveIndexAdapter::DropArchive() { svc_->DropArchive(); }

void ArchiveIndexAdapter::ReconcileArchive(const std::string& root, const std::vector<app::archive::ContentFile>& files,
                                           const std::optional<std::string>& folder) {
  // Conversion runs on the calling thread, before the service is called.
  svc_->EnqueueReconcile(root, indexAdapterFiles(files), folder);
}

void ArchiveIndexAdapter::RemoveArchive(const std::vector<std::string>& ids) { svc_->Remove(ids); }

kit::Result<std::vector<app::archive::ContentHit>> ArchiveIndexAdapter::SearchArchive(const kit::Context& ctx,
                                                                                      std::string_view query,
                                                                                      int limit) {
  return indexAdapterSearch<app::archive::ContentHit>(*svc_, ctx, query, limit);
}

void ArchiveIndexAdapter::UpsertArchive(const std::string& root, const std::vector<app::archive::ContentFile>& files) {
  svc_->EnqueueUpsert(root, indexAdapterFiles(files));
}

void KnowledgeIndexAdapter::Upsert(const std::string& root, const std::vector<app::knowledge::ContentFile>& files) {
  svc_->EnqueueUpsert(root, indexAdapterFiles(files));
}

void KnowledgeIndexAdapter::Remove(const std::vector<std::string>& ids) { svc_->Remove(ids); }

kit::Result<std::vector<app::knowledge::ContentHit>> KnowledgeIndexAdapter::Search(const kit::Context& ctx,
                                                                                   std::string_view query, int limit) {
  return indexAdapterSearch<app::knowledge::ContentHit>(*svc_, ctx, query, limit);
}

}  // namespace cmd::server
