#include "harness/handler/handler.h"

#include "internal/openbrowser/openbrowser.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::OpenLocalURL(Exchange& ex) {
  // This route reads the body whatever its declared length.
  auto body = ReadFirstJSON(ex.req.BodyText());
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  std::string url;
  if (body->is_object()) {
    auto it = body->find("url");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) {
        fail(ex, 400, kit::Errorf("json: cannot unmarshal {} into field url of type string", kit::JSONTypeName(*it)));
        return;
      }
      url = it->get<std::string>();
    }
  } else if (!body->is_null()) {
    fail(ex, 400, kit::Errorf("json: cannot unmarshal {} into a request object", kit::JSONTypeName(*body)));
    return;
  }
  if (auto st = internal::openbrowser::Open(url); !st) {
    fail(ex, 400, st.error());
    return;
  }
  ex.JSON(200, "{\"ok\":true}");
}

}  // namespace harness::handler
