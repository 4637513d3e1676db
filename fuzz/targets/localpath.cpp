// The local path parser of the open route: any text (a path, "~/…" or a
// file: URL) resolves to an absolute clean path or fails.
#include <cstdlib>
#include <string>

#include "app/localpath/localpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = app::localpath::resolve(text);
  if (got && (got->first.empty() || got->first[0] != '/')) std::abort();
  return 0;
}
