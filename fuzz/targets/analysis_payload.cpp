// The readers of a Douyin analysis as the service takes it in: the first
// byte picks the part, the rest is its text. A part that is accepted must
// write a text that the same reader accepts again and writes unchanged.
#include <cstdlib>
#include <string>

#include "app/douyin/payload.h"
#include "fuzz/fuzz.h"
#include "kit/json.h"

namespace {

using namespace app::douyin;

// A writer whose accepted output is a fixed point.
void Stable(kit::Result<std::string> (*encode)(std::string_view), std::string_view text) {
  auto once = encode(text);
  if (!once) {
    if (once.error().message().empty()) std::abort();
    return;
  }
  auto twice = encode(*once);
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: {
      auto a = decodeAuthor(text);
      if (a && !decodeAuthor(encodeAuthor(*a))) std::abort();
      break;
    }
    case 1: {
      auto v = decodeVideos(text);
      if (v) {
        auto again = decodeVideos(encodeVideos(*v));
        if (!again || encodeVideos(*again) != encodeVideos(*v)) std::abort();
      }
      break;
    }
    case 2: Stable(encodeOptionalCore, text); break;
    case 3: Stable(encodeOptionalFans, text); break;
    case 4: Stable(encodeOptionalSimilar, text); break;
    case 5: Stable(encodeOptionalTrend, text); break;
    case 6: Stable(encodeOptionalDetails, text); break;
    case 7: {
      auto v = DecodeVideoInfo(text);
      if (v && Text(*v, "awemeId").empty()) std::abort();
      (void)MusicPlayURLFromVideoInfo(text);
      break;
    }
    default: {
      static const std::vector<kit::OrderedJSON> works = {
          kit::OrderedJSON{{"awemeId", "1"}, {"cover", "/api/douyin/media/a/1.jpg"}}};
      auto patched = patchDetailCovers(text, works);
      if (patched) (void)encodeOptionalDetails(*patched);
      for (auto layout : {Layout::kComments, Layout::kHotBoard, Layout::kWorkDetailView}) {
        (void)ReadLayoutText(text, layout);
      }
      break;
    }
  }
  return 0;
}
