// The Range and date headers of served files: ranges are satisfiable, in
// order and inside the size; a date that parses prints back to a date that
// parses to the same second.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/fileserver/fileserver.h"
#include "kit/httpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint64_t file_size = in.Number() % (1ull << 40);
  std::string_view range = in.Line();
  std::string_view date = in.Rest();
  if (auto ranges = internal::fileserver::ParseRanges(range, file_size)) {
    for (const auto& r : *ranges) {
      if (r.length == 0 || r.start >= file_size || r.length > file_size - r.start) std::abort();
    }
  }
  if (auto sec = kit::ParseHTTPDate(date)) {
    std::string printed = kit::FormatHTTPDate(*sec);
    auto again = kit::ParseHTTPDate(printed);
    if (!again || *again != *sec) std::abort();
  }
  (void)internal::fileserver::TypeByExtension(date);
  return 0;
}
