// The pure rules of the Douyin files: the names and folders of downloads,
// the picture list of a queue entry, the video information of a work read
// from a video_info reply, and the plain records the pieces hand out. Pure
// functions but for removeDownloadPath; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace app::douyin {

// A file to serve: its absolute path and content type.
struct ServedFile {
  std::string Path;
  std::string ContentType;
};

// The parts of a work's video information that the downloads use.
struct VideoLinks {
  std::string AwemeID;
  std::string PlayURL;
  std::string Cover;
  std::vector<std::string> Images;
};

// Drops control characters and "*/:<>?\|, trims blanks, then dots.
std::string safeFilePart(std::string_view text);
// Title (first 40 code points) and work id joined by "_"; "video" when both
// are unusable.
std::string downloadStem(std::string_view title, std::string_view aweme_id);
// The extension of a media file by content type, else by URL path; ".mp4".
std::string fileExt(std::string_view url, std::string_view content_type);
std::string fileName(std::string_view title, std::string_view aweme_id, std::string_view url,
                     std::string_view content_type);
// A picture's extension by content type, else by URL path; ".jpg".
std::string imageFileExt(std::string_view url, std::string_view content_type);
// downloadStem, with "aweme" for "video".
std::string imagePostStem(std::string_view title, std::string_view aweme_id);
// Removes a download's file, or an image post's own files and then its
// folder when that is left empty; a missing file is no error.
kit::Status removeDownloadPath(const std::string& path);
// Every name that the ".part" file of a video or music download of title and
// work id may have: one for each extension fileExt can give.
std::vector<std::string> downloadPartNames(std::string_view title, std::string_view aweme_id);
// Whether name is the ".part" file of an image post's picture.
bool isPostPicturePart(std::string_view name);
// The path itself when it is a folder, else its parent.
std::string folderPath(const std::string& path);
// The MIME type of a downloaded file by extension.
std::string downloadFileMIME(std::string_view path);
// The picture list of a queue entry.
std::vector<std::string> trimImages(const std::vector<std::string>& images);
kit::Result<std::string> encodeDownloadImages(const std::vector<std::string>& images);
kit::Result<std::vector<std::string>> decodeDownloadImages(std::string_view text);
// The video information of a work from a video_info reply.
kit::Result<VideoLinks> decodeVideoLinks(std::string_view raw);

}  // namespace app::douyin
