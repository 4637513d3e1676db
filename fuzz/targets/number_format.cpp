// Spreadsheet number formats from a workbook's styles: the first eight
// bytes are the number, the ninth picks the date system, the rest is the
// format code.
#include <cstring>

#include "fuzz/fuzz.h"
#include "internal/doctext/detail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint64_t bits = in.Number();
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  bool date1904 = in.Byte() & 1;
  (void)internal::doctext::detail::FormatNumber(v, in.Rest(), date1904);
  return 0;
}
