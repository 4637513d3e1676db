// The .env reader: any text gives its pairs or a line error, and never a
// key that is empty or a pair from a comment line.
#include <cstdlib>
#include <string>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)internal::config::ParseDotEnv(text, ".env", [](std::string key, std::string value) -> kit::Status {
    if (key.empty() || key[0] == '#' || key.find('\n') != std::string::npos) std::abort();
    if (value.find('\n') != std::string::npos) std::abort();
    return {};
  });
  return 0;
}
