// JSON request bodies as the handlers read them: the first JSON value of a
// body, the member type checks of a request record, and the member readers
// over whatever passed the checks.
#include <cstdlib>
#include <string>

#include "harness/handler/handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using harness::handler::Field;
  internal::httpx::Request req;
  req.method = "POST";
  req.path = "/api/fuzz";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto body = harness::handler::decodeJSON(req, {{"name", Field::kString},
                                                 {"enabled", Field::kBool},
                                                 {"max_steps", Field::kInt},
                                                 {"temperature", Field::kNumber},
                                                 {"tags", Field::kStrings},
                                                 {"env", Field::kStringMap},
                                                 {"extra_body", Field::kObject},
                                                 {"value", Field::kAny}});
  if (!body) return 0;
  if (!body->is_object()) std::abort();
  (void)harness::handler::Str(*body, "name");
  (void)harness::handler::Flag(*body, "enabled");
  (void)harness::handler::Int(*body, "max_steps");
  (void)harness::handler::Num(*body, "temperature");
  (void)harness::handler::Strs(*body, "tags");
  (void)harness::handler::StrMap(*body, "env");
  (void)harness::handler::Present(*body, "value");
  // Readers of members that were not checked must not trust their type.
  (void)harness::handler::Strs(*body, "value");
  (void)harness::handler::StrMap(*body, "value");
  (void)harness::handler::Int(*body, "value");
  return 0;
}
