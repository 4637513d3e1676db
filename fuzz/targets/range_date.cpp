// The Range and date headers of served files: ranges are satisfiable,
// inside the size and together no larger than it; a date that parses prints
// back to a date that parses to the same second; the URL path check finds a
// ".." element only where one is.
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
    uint64_t total = 0;
    for (const auto& r : *ranges) {
      if (r.length == 0 || r.start >= file_size || r.length > file_size - r.start) std::abort();
      total += r.length;
      if (total > file_size) std::abort();
    }
  }
  if (internal::fileserver::ContainsDotDot(range) && range.find("..") == std::string_view::npos) std::abort();
  if (range == ".." && !internal::fileserver::ContainsDotDot(range)) std::abort();
  if (auto sec = kit::ParseHTTPDate(date)) {
    std::string printed = kit::FormatHTTPDate(*sec);
    auto again = kit::ParseHTTPDate(printed);
    if (!again || *again != *sec) std::abort();
  }
  (void)internal::fileserver::TypeByExtension(date);
  return 0;
}
