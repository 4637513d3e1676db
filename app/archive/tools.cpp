// The agent tools' port, each call handed to the service or the facet that
// holds it.
#include "app/archive/tools.h"

namespace app::archive {

// Routes each port call by the kind of work it does, over three objects built on the same Service.
// Entry lookups, folder listings, the scan and the workspace state go straight to library_;
// creating and deleting entries goes through changes_; tags, metadata and both searches go through
// catalog_. Arguments are passed on as they came and results come back unaltered, so checks on
// input and the wording of errors belong to the callee.
Tools::Tools(const std::shared_ptr<Service>& library) : library_(library), changes_(library), catalog_(library) {}

kit::Result<ArchiveEntry> Tools::Get(const kit::Context& ctx, std::string_view id) { return library_->Get(ctx, id); }

kit::Result<ArchiveEntry> Tools::Create(const kit::Context& ctx, std::string_view path, std::string_view content,
                                        const MetaInput& meta) {
  return changes_.Create(ctx, path, content, meta);
}

kit::Result<ArchiveTag> Tools::CreateTag(const kit::Context& ctx, std::string_view name) {
  return catalog_.CreateTag(ctx, name);
}

// Changes::Delete refuses an empty id and a folder that still has entries. It also drops the trash
// id that Changes::Remove gives it, so a caller here learns only whether the delete worked.
kit::Status Tools::Delete(const kit::Context& ctx, std::string_view id) { return changes_.Delete(ctx, id); }

kit::Status Tools::DeleteTag(const kit::Context& ctx, std::string_view id) { return catalog_.DeleteTag(ctx, id); }

kit::Result<ArchiveEntry> Tools::GetByPath(const kit::Context& ctx, std::string_view path) {
  return library_->GetByPath(ctx, path);
}

kit::Result<std::vector<ArchiveEntry>> Tools::List(const kit::Context& ctx, std::string_view folder,
                                                   bool folders_only) {
  return library_->List(ctx, folder, folders_only);
}

kit::Result<std::vector<ArchiveEntry>> Tools::ListStored(const kit::Context& ctx, std::string_view folder,
                                                         bool folders_only) {
  return library_->ListStored(ctx, folder, folders_only);
}

kit::Result<std::vector<ArchiveTag>> Tools::ListTags(const kit::Context& ctx) { return catalog_.ListTags(ctx); }

kit::Status Tools::Scan(const kit::Context& ctx) { return library_->Scan(ctx); }

kit::Result<std::vector<ArchiveEntry>> Tools::Search(const kit::Context& ctx, const ArchiveSearch& filter) {
  return catalog_.Search(ctx, filter);
}

kit::Result<std::vector<SearchHit>> Tools::SearchContent(const kit::Context& ctx, std::string_view query, int limit) {
  return catalog_.SearchContent(ctx, query, limit);
}

// This edit of an existing entry goes through catalog_, while Create, which takes the same
// MetaInput, goes through changes_.
kit::Result<ArchiveEntry> Tools::UpdateMeta(const kit::Context& ctx, std::string_view id, const MetaInput& meta) {
  return catalog_.UpdateMeta(ctx, id, meta);
}

kit::Result<ArchiveTag> Tools::UpdateTag(const kit::Context& ctx, std::string_view id, std::string_view name) {
  return catalog_.UpdateTag(ctx, id, name);
}

kit::Result<WorkspaceState> Tools::Workspace(const kit::Context& ctx) { return library_->Workspace(ctx); }

}  // namespace app::archive
