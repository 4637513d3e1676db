// Opening a local path that the user clicked: a folder opens in the file
// manager, anything else is shown selected in its folder.
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/localpath/localpath.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

class LocalPathHandler {
 public:
  explicit LocalPathHandler(std::shared_ptr<localpath::Service> local_paths) : local_paths_(std::move(local_paths)) {}

  void OpenLocalPath(Exchange& ex);  // POST /local-path/open

 private:
  std::shared_ptr<localpath::Service> local_paths_;
};

}  // namespace

void LocalPathHandler::OpenLocalPath(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"path", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  if (auto st = local_paths_->Open(Str(*body, "path")); !st) {
    fail(ex, st.error(), kRecord);
    return;
  }
  ok(ex);
}

internal::httpx::Routes LocalPathRoutes(std::shared_ptr<localpath::Service> local_paths) {
  using internal::httpx::Bind;
  auto h = std::make_shared<LocalPathHandler>(local_paths);
  return {
      {"POST", "/local-path/open", Bind(h, &LocalPathHandler::OpenLocalPath)},
  };
}

}  // namespace app::handler
