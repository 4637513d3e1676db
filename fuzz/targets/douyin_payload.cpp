// The JSON parts of a Douyin analysis as the store reads them: the first
// byte picks the part, the rest is its text. A part that decodes must write
// back a text that decodes again to the same value.
#include <cstdlib>
#include <string>

#include "app/store/douyin_analysis.h"
#include "app/store/douyin_payload.h"
#include "fuzz/fuzz.h"
#include "kit/json.h"

namespace {

using namespace app::store;

// Equal as JSON values (-0 and 0 alike, as the reader sees them).
bool SameJSON(const std::string& a, const std::string& b) {
  auto x = kit::ParseJSON(a), y = kit::ParseJSON(b);
  return x && y && *x == *y;
}

// Decodes text into T with decode, writes it back, and checks that the
// written text reads back to itself.
template <typename T, typename Decode>
void RoundTrip(std::string_view text, Decode decode) {
  T v{};
  auto st = decode(text, v);
  if (!st) {
    if (st.error().message().empty()) std::abort();
    return;
  }
  std::string once = kit::Dump(encodePayload(v));
  T again{};
  if (!decode(once, again)) std::abort();
  if (!SameJSON(kit::Dump(encodePayload(again)), once)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  std::string_view text = in.Rest();
  (void)payloadStatus(text);
  switch (which % 8) {
    case 0:
      RoundTrip<payloadAuthor>(text, decodePayloadAuthor);
      break;
    case 1:
      RoundTrip<payloadCore>(text, decodePayloadCore);
      break;
    case 2:
      RoundTrip<payloadTrendCompare>(text, decodePayloadTrend);
      break;
    case 3:
      RoundTrip<payloadFans>(text, decodePayloadFans);
      break;
    case 4:
      RoundTrip<payloadSimilarList>(text, decodePayloadSimilar);
      break;
    case 5: {
      auto videos = decodePayloadVideos(text);
      if (!videos) break;
      kit::OrderedJSON list = kit::OrderedJSON::array();
      for (const auto& v : *videos) list.push_back(encodePayload(v));
      if (encodePayloadText(*videos) != kit::Dump(list)) std::abort();
      break;
    }
    case 6: {
      auto details = decodePayloadDetails(text);
      if (!details) break;
      std::string once = kit::Dump(encodePayload(*details));
      if (encodePayloadText(*details) != once) std::abort();
      auto again = decodePayloadDetails(once);
      if (!again || !SameJSON(kit::Dump(encodePayload(*again)), once)) std::abort();
      break;
    }
    default: {
      std::vector<std::string> list;
      (void)decodePayloadStrings(text, list);
      break;
    }
  }
  return 0;
}
