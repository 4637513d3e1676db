// The library's catalog: searches by name, metadata and content, the
// recently opened entries, summaries, colours and tags. A facet of the
// service, cheap to make.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/archive/service.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::archive {

class Catalog : Facet {
 public:
  explicit Catalog(const std::shared_ptr<Service>& service) : Facet(service) {}

  kit::Result<std::vector<ArchiveEntry>> Search(const kit::Context& ctx, const ArchiveSearch& filter);
  kit::Result<std::vector<SearchHit>> SearchWithContent(const kit::Context& ctx, const ArchiveSearch& filter,
                                                        std::string_view scope);
  kit::Result<std::vector<SearchHit>> SearchContent(const kit::Context& ctx, std::string_view query, int limit);
  kit::Result<std::vector<ArchiveEntry>> ListRecent(const kit::Context& ctx, int limit);

  kit::Result<ArchiveEntry> UpdateMeta(const kit::Context& ctx, std::string_view id, const MetaInput& meta);
  kit::Result<ArchiveEntry> SetColor(const kit::Context& ctx, std::string_view id, std::string_view color);
  kit::Result<std::vector<ArchiveTag>> ListTags(const kit::Context& ctx);
  kit::Result<ArchiveTag> CreateTag(const kit::Context& ctx, std::string_view name);
  kit::Result<ArchiveTag> UpdateTag(const kit::Context& ctx, std::string_view id, std::string_view name);
  kit::Status DeleteTag(const kit::Context& ctx, std::string_view id);

 private:
  // The entries of content hits; hits of entries gone are removed from the
  // index.
  kit::Result<std::vector<std::pair<ArchiveEntry, ContentHit>>> liveEntries(const kit::Context& ctx,
                                                                          const std::vector<ContentHit>& hits);
  kit::Result<ArchiveSearch> prepareArchiveSearch(const kit::Context& ctx, const ArchiveSearch& filter);
};

}  // namespace app::archive
