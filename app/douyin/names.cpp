// File names, folders and the small readers of the download queue.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/douyin/names.h"
#include "internal/platform/disk.h"
#include "kit/json.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

// Windows forbids these in file names; the two slashes would also split a name into folders.
constexpr std::string_view kDroppedChars = "\"*/:<>?\\|";
// Counted in characters, not bytes, so the cut can't split a multi-byte character.
constexpr size_t kStemTitleRunes = 40;
// Must stay equal to the name writeImagePost uses, or removeDownloadPath would leave the text
// behind and with it the folder.
constexpr std::string_view kPostTextName = "文案.txt";
constexpr std::string_view kPartSuffix = ".part";
// The extensions a media file's name may take from its address; a known
// content type gives one of them too.
constexpr std::string_view kMediaExts[] = {".jpg", ".jpeg", ".png", ".gif", ".webp",
                                           ".mp3", ".mp4",  ".m4a", ".wav", ".aac"};

// Strips both ends and leaves inner dots: "..a.b." gives "a.b", and a text of dots alone gives "".
std::string_view TrimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The text from the last dot after the last separator, lower-cased; "" when
// there is none.
std::string PathExt(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return kit::AsciiLower(base.substr(dot));
}

// Parameters are cut off before the comparison: "Image/WebP; q=1" gives "image/webp".
std::string MediaType(std::string_view content_type) {
  std::string_view t = kit::TrimSpace(content_type);
  if (size_t semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  return kit::AsciiLower(kit::TrimSpace(t));
}

// The path of an absolute or relative URL reference, or nothing when the
// text is not one (a space or control character in it, a bad escape).
std::optional<std::string> URLPath(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url;
  // The fragment goes before the query, since a "?" after "#" belongs to the fragment. Both go
  // before the scheme is sought, so a ":" inside them isn't mistaken for its end.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // A scheme: letters first, then letters, digits, "+", "-", ".", up to ":".
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    bool scheme = colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]));
    for (size_t i = 0; scheme && i < colon; ++i) {
      char c = rest[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    // A colon that ends no scheme is accepted only behind a slash: "a/b:c" is a path, "1a:b" is
    // refused.
    if (scheme) rest = rest.substr(colon + 1);
    else if (rest.substr(0, colon).find('/') == std::string_view::npos) return std::nullopt;
  }
  // Drops the host, so that its dots can't pass for an extension: "//x.png/a" leaves "/a", and
  // "//x.png" leaves nothing.
  if (kit::HasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out.push_back(rest[i]);
      continue;
    }
    // An escape needs two hex digits after the "%". In "%41" the index 0 + 2 is below the size 3
    // and passes; in "%4" it equals the size 2 and the whole address is refused.
    if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      return std::nullopt;
    }
    // The digits were checked above, so the conversion can't throw. "%2E" becomes 46, a dot, and
    // "a%2Epng" therefore has the extension ".png".
    out.push_back(static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16)));
    // Skips the two digits; the loop's own step moves past the "%".
    i += 2;
  }
  return out;
}

// Recognises only the names downloadOneImage gives: digits, one dot and one of the four extensions
// of imageFileExt. "12.webp" passes; ".png", "1.2.png", "1.PNG" and "cover.jpg" don't.
// removeDownloadPath deletes by this test, so widening it would delete more files from the folder.
bool IsPostPicture(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
  }
  std::string_view ext = name.substr(dot);
  return ext == ".jpg" || ext == ".png" || ext == ".gif" || ext == ".webp";
}

}  // namespace

// Turns free text into part of a file name by dropping what can't stay. " a/b: c. " loses its
// outer spaces, then the slash and the colon, then the last dot, and gives "ab c". The result may
// be empty, which the callers must handle.
std::string safeFilePart(std::string_view text) {
  std::string_view in = kit::TrimSpace(text);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // DecodeRune moves i past the character, so its start is kept for copying the bytes unchanged.
    // A negative result passes both tests below and is copied too.
    size_t at = i;
    int32_t r = kit::DecodeRune(in, i);
    if (r >= 0 && r < 0x20) continue;
    if (r >= 0 && r < 0x80 && kDroppedChars.find(static_cast<char>(r)) != std::string_view::npos) continue;
    out.append(in.substr(at, i - at));
  }
  // Trimmed a second time because dropping characters can bare a space at either end: ": a" leaves
  // " a".
  return std::string(TrimDots(kit::TrimSpace(out)));
}

// Joins title and id so that posts with equal titles get different names. "Cat" and "7" give
// "Cat_7"; a blank title gives "7", equal parts appear once, and two blanks give "video". Only the
// title is shortened.
std::string downloadStem(std::string_view title, std::string_view aweme_id) {
  std::string t(kit::CutRunes(safeFilePart(title), kStemTitleRunes));
  std::string id = safeFilePart(aweme_id);
  if (t.empty()) return id.empty() ? "video" : id;
  if (id.empty() || id == t) return t;
  return t + "_" + id;
}

std::string fileExt(std::string_view url, std::string_view content_type) {
  std::string type = MediaType(content_type);
  if (type == "audio/mpeg" || type == "audio/mp3") return ".mp3";
  if (type == "audio/x-m4a" || type == "audio/mp4" || type == "audio/aac") return ".m4a";
  if (type == "audio/x-wav" || type == "audio/wav") return ".wav";
  if (type == "video/mp4") return ".mp4";
  if (type == "image/jpeg" || type == "image/jpg") return ".jpg";
  if (type == "image/png") return ".png";
  if (type == "image/gif") return ".gif";
  if (type == "image/webp") return ".webp";
  auto path = URLPath(url);
  if (!path) return ".mp4";
  std::string ext = PathExt(*path);
  for (std::string_view known : kMediaExts) {
    if (ext == known) return ext;
  }
  return ".mp4";
}

// The extension isn't known before an answer arrives, so this lists a name for every extension
// fileExt can return, such as "Cat_7.mp4.part". A new extension in fileExt must be added to
// kMediaExts as well, or its part file is missed here.
std::vector<std::string> downloadPartNames(std::string_view title, std::string_view aweme_id) {
  std::string stem = downloadStem(title, aweme_id);
  std::vector<std::string> out;
  for (std::string_view ext : kMediaExts) out.push_back(fmt::format("{}{}{}", stem, ext, kPartSuffix));
  return out;
}

bool isPostPicturePart(std::string_view name) {
  // The suffix is tested first, which keeps the subtraction from going below zero. "3.jpg.part" is
  // checked as "3.jpg".
  return kit::HasSuffix(name, kPartSuffix) && IsPostPicture(name.substr(0, name.size() - kPartSuffix.size()));
}

std::string fileName(std::string_view title, std::string_view aweme_id, std::string_view url,
                     std::string_view content_type) {
  return downloadStem(title, aweme_id) + fileExt(url, content_type);
}

// Differs from fileExt in that it returns only ".png", ".gif", ".webp" or ".jpg", the set
// IsPostPicture accepts. The two must change together.
std::string imageFileExt(std::string_view url, std::string_view content_type) {
  std::string type = MediaType(content_type);
  if (type == "image/png") return ".png";
  if (type == "image/gif") return ".gif";
  if (type == "image/webp") return ".webp";
  // The other types the cache knows are stored as JPEG, whatever the URL.
  for (std::string_view jpeg : {"image/jpeg", "image/jpg", "video/mp4", "audio/mpeg", "audio/mp3", "audio/x-m4a",
                                "audio/mp4", "audio/aac", "audio/x-wav", "audio/wav"}) {
    if (type == jpeg) return ".jpg";
  }
  // Reached only for types not named above, an empty one included. An address that can't be read
  // falls through to ".jpg".
  if (auto path = URLPath(kit::TrimSpace(url))) {
    std::string ext = PathExt(*path);
    if (ext == ".png" || ext == ".gif" || ext == ".webp") return ext;
  }
  return ".jpg";
}

// Replaces the "video" that downloadStem gives when title and id are both blank. The test looks at
// the finished stem, so a post titled "video" without an id becomes "aweme" too.
std::string imagePostStem(std::string_view title, std::string_view aweme_id) {
  std::string stem = downloadStem(title, aweme_id);
  return stem == "video" ? "aweme" : stem;
}

// A path that doesn't exist is treated like a file, so its parent is returned.
std::string folderPath(const std::string& path) {
  struct stat st{};
  if (internal::platform::Stat(path, st) == 0 && S_ISDIR(st.st_mode)) return path;
  return kit::DirName(path);
}

// Both ".aac" and ".m4a" are served as "audio/mp4", in line with fileExt, which stores "audio/aac"
// as ".m4a". An unknown or missing extension counts as JPEG.
std::string downloadFileMIME(std::string_view path) {
  std::string ext = PathExt(path);
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".aac" || ext == ".m4a") return "audio/mp4";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".gif") return "image/gif";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// Removing twice is harmless: a blank path and a path already gone both succeed. A single file is
// unlinked; a folder loses only the post's own files.
kit::Status removeDownloadPath(const std::string& path) {
  if (kit::TrimSpace(path).empty()) return {};
  struct stat st{};
  if (internal::platform::Stat(path, st) == 0 && S_ISDIR(st.st_mode)) {
    // An image post's folder may be shared with another post, or be a
    // folder of the user's: only what a post writes goes, then the folder
    // when nothing else is left in it.
    auto listed = internal::platform::ListFolder(path);
    if (!listed) return kit::Fail(kit::Wrap(listed.error(), "remove download dir"));
    std::vector<std::string> names;
    for (const auto& e : *listed) {
      if (e.name == kPostTextName || IsPostPicture(e.name)) names.push_back(e.name);
    }
    for (const auto& name : names) {
      std::string child = kit::JoinPath(path, name);
      // A file that vanished since the listing is fine; any other error stops here, with the
      // earlier files already removed.
      if (::unlink(child.c_str()) != 0 && errno != ENOENT) {
        return kit::Failf("remove download dir: remove {}: {}", child, std::strerror(errno));
      }
    }
    // Systems report a folder that isn't empty as either ENOTEMPTY or EEXIST, and both count as
    // success. A folder with "1.jpg" and "notes.txt" keeps the notes and so stays.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      return kit::Failf("remove download dir: remove {}: {}", path, std::strerror(errno));
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return kit::Failf("remove download file: remove {}: {}", path, std::strerror(errno));
  }
  return {};
}

// Drops blank entries but keeps order and duplicates, as the order sets the picture numbers.
std::vector<std::string> trimImages(const std::vector<std::string>& images) {
  std::vector<std::string> out;
  for (const auto& u : images) {
    std::string_view t = kit::TrimSpace(u);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

kit::Result<std::string> encodeDownloadImages(const std::vector<std::string>& images) {
  kit::JSON list = kit::JSON::array();
  for (const auto& u : images) {
    // JSON text must be valid Unicode, so broken bytes are refused here before Dump gets them.
    if (!kit::ValidUTF8(u)) return kit::Failf("encode download images: invalid UTF-8 in image url");
    list.push_back(u);
  }
  return kit::Dump(list);
}

// Reads what encodeDownloadImages wrote. Blank text, "null" and a list of blanks all give an empty
// list, which makes downloadImagePost look the addresses up. One entry that isn't a string fails
// the whole list.
kit::Result<std::vector<std::string>> decodeDownloadImages(std::string_view text) {
  if (kit::TrimSpace(text).empty()) return std::vector<std::string>{};
  auto parsed = kit::ParseJSON(text);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "decode download images"));
  if (parsed->is_null()) return std::vector<std::string>{};
  if (!parsed->is_array()) {
    return kit::Failf("decode download images: cannot read {} as a list of strings", kit::JSONTypeName(*parsed));
  }
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    if (!v.is_string()) {
      return kit::Failf("decode download images: cannot read {} as a string", kit::JSONTypeName(v));
    }
    out.push_back(v.get<std::string>());
  }
  return trimImages(out);
}

// Only awemeId is required; playUrl, cover and images may be missing or null and then stay empty.
// A value of the wrong type is an error even in these optional fields.
kit::Result<VideoLinks> decodeVideoLinks(std::string_view raw) {
  auto parsed = kit::ParseJSON(raw);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "decode video_info"));
  VideoLinks out;
  // Leaves the target untouched when the key is missing or null, so the field keeps its empty
  // default.
  auto str = [](const kit::JSON& obj, const char* key, std::string& into) -> kit::Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return kit::Failf("decode video_info: {} must be a string", key);
    into = it->get<std::string>();
    return {};
  };
  if (!parsed->is_object()) {
    // A null document gets the same answer as one without a video; other types are reported by
    // name.
    if (parsed->is_null()) return kit::Fail("video_info missing awemeId");
    return kit::Failf("decode video_info: cannot read {} as an object", kit::JSONTypeName(*parsed));
  }
  auto video = parsed->find("video");
  if (video == parsed->end() || video->is_null()) return kit::Fail("video_info missing awemeId");
  if (!video->is_object()) {
    return kit::Failf("decode video_info: video: cannot read {} as an object", kit::JSONTypeName(*video));
  }
  if (auto st = str(*video, "awemeId", out.AwemeID); !st) return kit::Fail(st.error());
  if (auto st = str(*video, "playUrl", out.PlayURL); !st) return kit::Fail(st.error());
  if (auto st = str(*video, "cover", out.Cover); !st) return kit::Fail(st.error());
  if (auto images = video->find("images"); images != video->end() && !images->is_null()) {
    if (!images->is_array()) return kit::Fail("decode video_info: images must be a list of strings");
    for (const auto& v : *images) {
      if (!v.is_string()) return kit::Fail("decode video_info: images must be a list of strings");
      out.Images.push_back(v.get<std::string>());
    }
  }
  // Checked last, so a wrong type in another field is reported before a blank id.
  if (kit::TrimSpace(out.AwemeID).empty()) return kit::Fail("video_info missing awemeId");
  return out;
}

}  // namespace app::douyin
