// The readers of the Douyin download queue: the video_info reply of a work,
// the stored picture list of an entry, and the names made from a title, a
// work id, a media address and a content type. The first byte picks the
// reader. Names must stay plain file names: no separator, no control
// character, never "." or "..", and valid UTF-8 in, valid UTF-8 out.
#include <cstdlib>
#include <string>

#include "app/douyin/names.h"
#include "fuzz/fuzz.h"
#include "kit/json.h"
#include "kit/text.h"

namespace {

using namespace app::douyin;

void CheckName(const std::string& name, bool valid_in) {
  if (name.empty() || name == "." || name == "..") std::abort();
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\') std::abort();
  }
  if (valid_in && !kit::ValidUTF8(name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.Byte() % 3) {
    case 0: {
      auto v = decodeVideoLinks(in.Rest());
      if (!v && v.error().message().empty()) std::abort();
      if (v && kit::TrimSpace(v->AwemeID).empty()) std::abort();
      break;
    }
    case 1: {
      auto list = decodeDownloadImages(in.Rest());
      if (!list) break;
      for (const auto& u : *list) {
        if (u.empty() || kit::TrimSpace(u) != u) std::abort();
      }
      auto again = encodeDownloadImages(*list);
      if (again && decodeDownloadImages(*again).value_or(std::vector<std::string>{"x"}) != *list) std::abort();
      break;
    }
    default: {
      std::string title(in.Line()), id(in.Line()), url(in.Line()), type(in.Rest());
      bool valid = kit::ValidUTF8(title) && kit::ValidUTF8(id);
      CheckName(downloadStem(title, id), valid);
      CheckName(imagePostStem(title, id), valid);
      std::string ext = fileExt(url, type);
      if (ext.empty() || ext[0] != '.' || ext.find('/') != std::string::npos) std::abort();
      std::string pic = imageFileExt(url, type);
      if (pic != ".jpg" && pic != ".png" && pic != ".gif" && pic != ".webp") std::abort();
      break;
    }
  }
  return 0;
}
