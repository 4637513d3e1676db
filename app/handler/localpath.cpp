// Opening a local path that the user clicked: a folder opens in the file
// manager, anything else is shown selected in its folder.
#include "app/handler/handler.h"
#include "app/localpath/localpath.h"
#include "internal/platform/syserror.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// Only a path that does not exist is a 404; every other refusal is the
// caller's.
int localPathStatus(const kit::Error& err) { return err.Is(internal::platform::ErrNotExist) ? 404 : 400; }

}  // namespace

void Handler::OpenLocalPath(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"path", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  if (auto st = deps_.local_paths->Open(Str(*body, "path")); !st) {
    fail(ex, localPathStatus(st.error()), st.error());
    return;
  }
  ok(ex);
}

}  // namespace app::handler
