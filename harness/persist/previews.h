// The catalogue of HTML previews that agents made, one row per instance and
// preview path. Implementations are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

struct PreviewItem {
  std::string id;
  std::string instance_id;
  std::string path;  // relative to the instance's preview folder
  std::string title;
  kit::Time created_at;
  kit::Time updated_at;
};

// What ShowPreview records of a page: the catalogue's one write.
class PreviewCatalog {
 public:
  virtual ~PreviewCatalog() = default;
  // Adds the preview, or refreshes the title and time of the row with the
  // same instance and path (keeping its id and creation time).
  virtual kit::Status Upsert(const kit::Context& ctx, std::string_view instance_id, std::string_view path,
                             std::string_view title) = 0;
};

class PreviewRepository : public PreviewCatalog {
 public:
  // Newest updated_at first, then greatest id.
  virtual kit::Result<std::vector<PreviewItem>> List(const kit::Context& ctx) = 0;
};

}  // namespace harness::persist
