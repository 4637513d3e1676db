// The readers of customer finding's outside input: the resume cursor, the
// model's phrase and drop answers with the hint, and the five gateway
// answers. The first byte picks the reader, the rest is its text. A cursor
// that decodes must write back a text that decodes to the same text again,
// and every failure carries a message.
#include <cstdlib>
#include <string>

#include "app/customerfind/cursor.h"
#include "app/customerfind/fetch.h"
#include "app/customerfind/planning.h"
#include "app/customerfind/xlsx.h"
#include "fuzz/fuzz.h"

namespace {

using namespace app::customerfind;

template <typename R>
void MustExplain(const R& r) {
  if (!r && r.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  std::string_view text = in.Rest();
  switch (which % 10) {
    case 0: {
      auto c = decodeCursor(text);
      MustExplain(c);
      if (!c) break;
      auto once = encodeCursor(*c);
      if (!once) std::abort();
      auto again = decodeCursor(*once);
      if (!again) std::abort();
      auto twice = encodeCursor(*again);
      if (!twice || *twice != *once) std::abort();
      break;
    }
    case 1: {
      auto k = ParseKeywordJSON(text);
      MustExplain(k);
      if (k) MustExplain(RefineKeywordPlan(std::string(text.substr(0, 20)), static_cast<int64_t>(size), *k));
      break;
    }
    case 2: {
      auto d = ParseInsightDropJSON(text);
      MustExplain(d);
      if (d) MustExplain(ValidateInsightDropIndexes(*d, size % 7));
      (void)NormalizeInsightHint(text);
      break;
    }
    case 3: MustExplain(decodeDouyinSearch(text)); break;
    case 4: MustExplain(decodeDouyinComments(text)); break;
    case 5: MustExplain(decodeDouyinShare(text)); break;
    case 6: MustExplain(decodeXiaohongshuSearch(text)); break;
    case 7: MustExplain(decodeXiaohongshuComments(text)); break;
    case 8: MustExplain(decodeStrings(text)); break;
    default: (void)cellText(text); break;
  }
  return 0;
}
