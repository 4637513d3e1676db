#include "harness/handler/local.h"

#include "harness/handler/route.h"
#include "internal/openbrowser/openbrowser.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// The port of the request's Host ("127.0.0.1:PORT" and the like, as the
// host check let it through); 0 when it names none.
uint16_t RequestPort(const internal::httpx::Request& req) {
  auto host = req.HeaderValue("Host");
  if (!host) return 0;
  size_t colon = host->rfind(':');
  if (colon == std::string_view::npos || host->find(']', colon) != std::string_view::npos) return 0;
  unsigned port = 0;
  for (char c : host->substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + unsigned(c - '0');
  }
  return port > 0 && port <= 65535 ? uint16_t(port) : 0;
}

}  // namespace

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
  // One of this server's own pages opens with the token, so that the
  // browser gets the cookie; the request proved it knows the token already.
  if (!token_.empty()) url = internal::openbrowser::OwnPageLink(url, RequestPort(ex.req), token_);
  if (auto st = internal::openbrowser::Open(url); !st) {
    fail(ex, st.error(), kRefused);
    return;
  }
  ex.JSON(Code::kOk, "{\"ok\":true}");
}

}  // namespace harness::handler
