// The multipart form reader: the first line is the Content-Type header, the
// rest the body. A small memory budget sends larger files to temporary
// files, so both roads are read.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/httpx/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  internal::httpx::Request req;
  req.method = "POST";
  req.headers.push_back({"Content-Type", std::string(in.Line())});
  req.body = std::string(in.Rest());
  auto form = internal::httpx::ParseMultipartForm(req, 64);
  if (!form) return 0;
  size_t total = 0;
  for (const auto& [field, parts] : form->files) {
    for (const auto& part : parts) {
      auto bytes = part.Read();
      if (!bytes || bytes->size() != part.size) std::abort();
      total += part.size;
    }
  }
  if (total > req.body.size()) std::abort();
  return 0;
}
