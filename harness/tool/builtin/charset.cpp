/*
 * Turns GB18030 bytes into UTF-8 in two ICU steps, first to UTF-16, the form ICU's converters work
 * through, and from there to UTF-8.
 */
#include "harness/tool/builtin/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>
#include <vector>

namespace harness::tool::builtin {

namespace {

struct GB18030ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

kit::Result<std::string> DecodeGB18030(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  if (bytes.size() > INT32_MAX / 2) return kit::Fail("input too large");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, GB18030ConverterDeleter> conv(ucnv_open("GB18030", &status));
  if (U_FAILURE(status)) return kit::Failf("open converter GB18030: {}", u_errorName(status));
  // Each input byte gives at most two UTF-16 units.
  std::vector<UChar> wide(bytes.size() * 2 + 4);
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return kit::Failf("convert from GB18030: {}", u_errorName(status));
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair is two units for four bytes,
  // so n * 3 covers it.
  std::string out(static_cast<size_t>(n) * 3 + 4, '\0');
  int32_t len = 0;
  status = U_ZERO_ERROR;
  // A lone surrogate becomes U+FFFD instead of failing the call; the null pointer says the number
  // of substitutions is not wanted.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return kit::Failf("convert from GB18030: {}", u_errorName(status));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace harness::tool::builtin
