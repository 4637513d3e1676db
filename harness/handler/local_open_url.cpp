#include "harness/handler/local.h"

#include "harness/handler/route.h"
#include "internal/openbrowser/openbrowser.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Local::OpenLocalURL(Exchange& ex) {
  // This route reads the body whatever its declared length.
  auto body = ReadFirstJSON(ex.req.BodyText());
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  std::string url;
  if (body->is_object()) {
    auto it = body->find("url");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) {
        fail(ex, kit::Errorf(kit::ErrorKind::kInvalid, "json: cannot unmarshal {} into field url of type string",
                             kit::JSONTypeName(*it)));
        return;
      }
      url = it->get<std::string>();
    }
  } else if (!body->is_null()) {
    fail(ex, kit::Errorf(kit::ErrorKind::kInvalid, "json: cannot unmarshal {} into a request object",
                         kit::JSONTypeName(*body)));
    return;
  }
  if (auto st = internal::openbrowser::Open(url); !st) {
    fail(ex, st.error(), kRefused);
    return;
  }
  ex.JSON(200, "{\"ok\":true}");
}

}  // namespace harness::handler
