// JSON request bodies as the handlers read them: the first JSON value of a
// body, the member type checks of a request record, and the member readers
// over whatever passed the checks.
#include <cstdlib>
#include <string>

#include "internal/httpapi/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using internal::httpapi::Field;
  internal::httpx::Request req;
  req.method = "POST";
  req.path = "/api/fuzz";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto body = internal::httpapi::decodeJSON(req, {{"name", Field::kString},
                                                 {"enabled", Field::kBool},
                                                 {"max_steps", Field::kInt},
                                                 {"temperature", Field::kNumber},
                                                 {"tags", Field::kStrings},
                                                 {"env", Field::kStringMap},
                                                 {"extra_body", Field::kObject},
                                                 {"value", Field::kAny}});
  if (!body) return 0;
  if (!body->is_object()) std::abort();
  (void)internal::httpapi::Str(*body, "name");
  (void)internal::httpapi::Flag(*body, "enabled");
  (void)internal::httpapi::Int(*body, "max_steps");
  (void)internal::httpapi::Num(*body, "temperature");
  (void)internal::httpapi::Strs(*body, "tags");
  (void)internal::httpapi::StrMap(*body, "env");
  (void)internal::httpapi::Present(*body, "value");
  // Readers of members that were not checked must not trust their type.
  (void)internal::httpapi::Strs(*body, "value");
  (void)internal::httpapi::StrMap(*body, "value");
  (void)internal::httpapi::Int(*body, "value");
  return 0;
}
