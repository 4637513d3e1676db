// HTTP request heads as the server reads them: the bytes go through the
// same HTTP/1.1 parser the server uses, then the request target, query,
// headers and cookies are read the way handlers read them.
#include <http_parser.h>

#include <cstdlib>
#include <string>

#include "internal/httpx/request.h"

namespace {

struct HeadState {
  std::string url;
  std::string field;
  std::string value;
  bool in_value = false;
  internal::httpx::Request req;
};

void FlushHeader(HeadState& s) {
  if (!s.field.empty() || s.in_value) s.req.headers.push_back({s.field, s.value});
  s.field.clear();
  s.value.clear();
  s.in_value = false;
}

int OnURL(http_parser* p, const char* at, size_t n) {
  static_cast<HeadState*>(p->data)->url.append(at, n);
  return 0;
}
int OnField(http_parser* p, const char* at, size_t n) {
  auto& s = *static_cast<HeadState*>(p->data);
  if (s.in_value) FlushHeader(s);
  s.field.append(at, n);
  return 0;
}
int OnValue(http_parser* p, const char* at, size_t n) {
  auto& s = *static_cast<HeadState*>(p->data);
  s.in_value = true;
  s.value.append(at, n);
  return 0;
}
int OnHeadersComplete(http_parser* p) {
  FlushHeader(*static_cast<HeadState*>(p->data));
  return 1;  // the head is all this target reads
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_url = OnURL;
  settings.on_header_field = OnField;
  settings.on_header_value = OnValue;
  settings.on_headers_complete = OnHeadersComplete;
  HeadState s;
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = &s;
  http_parser_execute(&parser, &settings, reinterpret_cast<const char*>(data), size);

  // The target is read even when the head was cut short.
  internal::httpx::Request& req = s.req;
  req.target = s.url;
  if (internal::httpx::ParseTarget(req.target, req.raw_path, req.path, req.query)) {
    if (req.raw_path.size() > req.target.size()) std::abort();
  }
  for (const auto& [k, v] : internal::httpx::ParseQuery(req.query)) (void)internal::httpx::PercentDecode(k + v, true);
  (void)req.Query("q");
  (void)req.QueryAll("id");
  (void)req.HeaderValue("Host");
  (void)req.HeaderValue("origin");
  (void)req.Cookie("token");
  (void)req.Cookie("");
  return 0;
}
