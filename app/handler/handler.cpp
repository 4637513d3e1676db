#include "app/handler/handler.h"

namespace app::handler {

kit::Result<std::shared_ptr<Handler>> Handler::New(Deps deps) {
  if (!deps.datasources) return kit::Fail("datasource service is required");
  if (!deps.archives) return kit::Fail("archive service is required");
  if (!deps.knowledge) return kit::Fail("knowledge service is required");
  if (!deps.local_paths) return kit::Fail("local path service is required");
  if (deps.data_dir.empty()) return kit::Fail("data dir is required");
  auto h = std::shared_ptr<Handler>(new Handler());
  h->deps_ = std::move(deps);
  return h;
}

}  // namespace app::handler
