// The media cache of saved analyses: the rules that name and type its files
// (safe name parts, picture extensions, content types), the containment of
// a media path under the cache's root, and the writing of one fetched
// picture into the cache. Files are written under a unique temporary name
// in their folder and renamed into place, so two saves of one account never
// mix their bytes in one file. Pure functions but for the file system;
// safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/writefile.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::douyin {

// The prefix of every address the cache hands out.
inline constexpr std::string_view kMediaURLPrefix = "/api/douyin/media/";

// A missing cached file; OpenMedia wraps it with the relative path.
extern const kit::Error ErrMediaNotFound;  // "douyin media not found"
// A path that leaves the cache's root.
extern const kit::Error ErrInvalidMediaPath;  // "invalid media path"

// http or https, the scheme compared without case, after trimming.
bool isRemoteImageURL(std::string_view s);
// Begins, once trimmed, with the cache's address prefix.
bool isMediaURL(std::string_view s);
// ASCII letters, digits, "-", "." and "_" of the trimmed input; an empty
// result, "." and ".." fail with "invalid media name %q".
kit::Result<std::string> safeMediaPart(std::string_view s);
// The content type of a cached file by its extension.
std::string mediaMIME(std::string_view path);

// The cache's root with its links resolved (as far as it exists).
std::string canonicalMediaRoot(std::string_view root);

struct OpenedMedia {
  std::string path;          // absolute, links resolved
  std::string content_type;  // by mediaMIME
  std::string root;          // the cache's root, links resolved
};
// A relative media path checked against the root: blank fails with "media
// path is required", NUL and a climb out of the root with "invalid media
// path", a missing file with "douyin media not found: <path>", a folder with
// "media path is a directory".
kit::Result<OpenedMedia> openMediaUnder(std::string_view root, std::string_view path);

// A picture's bytes as they arrive: on_head gets the status and the content
// type before the first byte, on_body each piece. Fetch errors are
// transport errors ("unsupported protocol" for a scheme other than http or
// https).
struct ImageSink {
  std::function<kit::Status(int status, const std::string& content_type)> on_head;
  std::function<kit::Status(std::string_view piece)> on_body;
};
using ImageFetch = std::function<kit::Status(const kit::Context& ctx, const std::string& url, const ImageSink& sink)>;

// A fetched picture, written under a temporary name but not yet in place.
struct StagedImage {
  internal::platform::PendingFile file;  // put in place by Commit, removed by Discard
  std::string final_path;                // absolute
  std::string media_url;   // "/api/douyin/media/<folder>/<name><ext>"
};
// Fetches url into a temporary file in root/<folder>, made beneath root's
// parent without following a link; folder and name are already safe. Errors: "download image: %w", "download image status %d",
// "mkdir media: %w", "create media file: %w", "write media file: %w",
// "close media file: %w". Nothing stays behind on failure.
kit::Result<StagedImage> stageRemoteImage(const kit::Context& ctx, const ImageFetch& fetch, std::string_view root,
                                          std::string_view folder, std::string_view name, const std::string& url);
// Renames the staged file over its final name ("rename media file: %w").
kit::Status Commit(StagedImage& img);
void Discard(StagedImage& img);

}  // namespace app::douyin
