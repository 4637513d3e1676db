// Page images on disk. Every id passes ValidateID before it names a folder or
// a file, also an id read from app.db. New files are written under a
// temporary name and put in place without replacing anything, so that no
// partial file ever carries an image id.
#include "app/note/images.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <set>

#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::note {

// Callers can tell a missing image from a failed lookup by this value.
const kit::Error ErrImageNotFound(kit::ErrorKind::kNotFound, "notebook image not found");

namespace {

// An image's address is built as prefix, folder name, middle, image id: notebook "nb1" gives
// "/api/notebooks/nb1/images/".
constexpr std::string_view kImagePathPrefix = "/api/notebooks/";
constexpr std::string_view kImagePathMiddle = "/images/";
// Both are counted in runes: a name of 88 stays whole, one of 89 is cut to 80.
constexpr size_t kImageNameMax = 88;
constexpr size_t kImageNameCut = 80;

struct imageExt {
  std::string_view ext;
  std::string_view mime;
};
// The order in which a stored image is looked for.
constexpr std::array<imageExt, 5> kImageExts = {{{".png", "image/png"},
                                                 {".jpg", "image/jpeg"},
                                                 {".jpeg", "image/jpeg"},
                                                 {".gif", "image/gif"},
                                                 {".webp", "image/webp"}}};

// The system's own text for err; a full disk keeps its kind.
kit::Error imageSysError(int err) {
  return kit::Error(internal::platform::DiskFullErrno(err) ? kit::ErrorKind::kDiskFull : kit::ErrorKind::kUnspecified,
                    std::system_category().message(err));
}

// Letters, digits, "-" and "_" only. Without "/" and "." an id cannot leave its folder or bring
// its own extension, and CopyPage uses the same set to find where an id ends in a page's text.
bool imageIDByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The slash after the folder name keeps "nb1" from matching an address of "nb10".
std::string imagePrefix(std::string_view notebook_id) {
  std::string p(kImagePathPrefix);
  p += notebook_id.empty() ? std::string_view(kRootImageFolder) : notebook_id;
  p += kImagePathMiddle;
  return p;
}

// Creates the notebook's folder below the image folder, never through a
// link (its mode follows the process umask).
kit::Status imageMkdirs(const std::string& dir) {
  // The path is split so that the notebook's name is looked up beneath the image folder.
  auto made = internal::platform::OpenFolderBeneath(kit::DirName(dir), kit::BaseName(dir), true,
                                                    internal::platform::ProcessMode(0755));
  if (!made) return kit::Fail(made.error());
  return {};
}

// The bytes written to a temporary file in the folder of path, which then
// takes path's name; an existing path (also a link) is an error and stays
// as it was.
kit::Status writeImageFile(const std::string& path, std::string_view data) {
  const std::string folder = kit::DirName(path);
  internal::platform::WriteOptions opts;
  opts.mode = internal::platform::ProcessMode(0644);
  // This makes an existing name an error instead of replacing the file.
  opts.existing = internal::platform::Existing::kKeep;
  // The root is the image folder, not the notebook's, so the notebook's name is checked too:
  // "/data/img/nb1/x.png" is written as "nb1/x.png" beneath "/data/img".
  auto f = internal::platform::WriteFileBeneathFD(kit::DirName(folder),
                                                  kit::JoinPath(kit::BaseName(folder), kit::BaseName(path)), data, opts);
  // The result is true on failure, the reverse of kit::Status.
  if (!f) return {};
  // The system's text for EXDEV speaks of a cross-device link, so this case takes the platform's
  // message, which is given the path.
  if (f.err == EXDEV) return kit::Fail(internal::platform::WriteError(f, path));
  return kit::Fail(imageSysError(f.err));
}

kit::Result<std::string> readImageFile(const std::string& path) {
  auto data = internal::platform::ReadFile(path);
  if (!data) {
    // A missing file gets the plain system text, as the other errors here do.
    if (data.error().Is(internal::platform::ErrNotExist)) return kit::Fail(imageSysError(ENOENT));
    return kit::Fail(data.error());
  }
  return data;
}

}  // namespace

// Judges the trimmed id but does not hand it back: " a " passes. Code that builds a path from an
// id must also refuse surrounding blanks, as folderOf and find do. The 64 are bytes, which equal
// characters for the allowed set.
kit::Status ValidateID(std::string_view label, std::string_view id) {
  std::string_view t = kit::TrimSpace(id);
  if (t.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "{} id is required", label);
  if (t.size() > 64) return kit::Failf(kit::ErrorKind::kInvalid, "{} id is too long", label);
  for (char c : t) {
    if (!imageIDByte(c)) return kit::Failf(kit::ErrorKind::kInvalid, "{} id contains invalid characters", label);
  }
  return {};
}

// The type comes from the leading bytes alone, never from a file name. Each size is tested first,
// so short data falls through to the error.
kit::Result<ImageType> SniffImage(std::string_view data) {
  if (data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return ImageType{".png", "image/png"};
  }
  if (data.size() >= 3 && data.substr(0, 3) == "\xff\xd8\xff") return ImageType{".jpg", "image/jpeg"};
  if (data.size() >= 6 && (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a")) {
    return ImageType{".gif", "image/gif"};
  }
  // Bytes 4 to 7 hold a length that differs from file to file, so they are skipped.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") {
    return ImageType{".webp", "image/webp"};
  }
  return kit::Fail(kit::Error::Invalid("unsupported image type"));
}

std::string ImagePath(std::string_view notebook_id, std::string_view image_id) {
  return imagePrefix(notebook_id) + std::string(image_id);
}

// An empty id means the folder kRootImageFolder. The other methods get their folder path here, so
// its checks guard reading, writing and removing alike.
kit::Result<std::string> ImageFolder::folderOf(std::string_view notebook_id) {
  std::string_view name = notebook_id.empty() ? std::string_view(kRootImageFolder) : notebook_id;
  if (auto st = ValidateID("notebook", name); !st) return kit::Fail(st.error());
  // The check above looks at the trimmed id; a folder name is the id itself.
  if (kit::TrimSpace(name) != name) return kit::Fail(kit::Error::Invalid("notebook id contains invalid characters"));
  std::string dir = kit::JoinPath(dir_, name);
  // The result must lie below the image folder and not be that folder itself, since RemoveNotebook
  // deletes the whole tree it is given.
  if (!kit::PathWithin(dir_, dir) || dir == kit::CleanPath(dir_)) {
    return kit::Fail(kit::Error::Invalid("notebook id contains invalid characters"));
  }
  return dir;
}

// All checks of the input come before the folder is made, so a refused image leaves nothing on
// disk.
kit::Result<SavedImage> ImageFolder::Save(const kit::Context& ctx, std::string_view notebook_id,
                                          std::string_view file_name, std::string_view data) {
  if (auto st = ValidateID("notebook", notebook_id); !st) return kit::Fail(st.error());
  // The root folder belongs to no notebook, so there is none to look up. An empty id has already
  // been refused above.
  if (notebook_id != kRootImageFolder) {
    if (auto nb = notes_->GetNotebook(ctx, notebook_id); !nb) return kit::Fail(nb.error());
  }
  if (data.empty()) return kit::Fail(kit::Error::Invalid("image file is required"));
  // An image of exactly kMaxImageBytes is accepted.
  if (static_cast<int64_t>(data.size()) > kMaxImageBytes) {
    return kit::Failf(kit::ErrorKind::kInvalid, "image must be at most {} bytes", kMaxImageBytes);
  }
  auto type = SniffImage(data);
  if (!type) return kit::Fail(type.error());
  std::string id = kit::NewID();
  auto dir = folderOf(notebook_id);
  if (!dir) return kit::Fail(dir.error());
  if (auto st = imageMkdirs(*dir); !st) {
    kit::Log("mkdir notebook images {}: {}", *dir, st.error());
    return kit::Fail(kit::Wrap(st.error(), "mkdir notebook images"));
  }
  // This name is only returned to the caller; the file on disk is named by the new id and the
  // sniffed extension.
  std::string name(kit::TrimSpace(file_name));
  if (name.empty()) name = "image" + type->Ext;
  if (kit::RuneCount(name) > kImageNameMax) name = std::string(kit::CutRunes(name, kImageNameCut));
  std::string path = kit::JoinPath(*dir, id + type->Ext);
  if (auto st = writeImageFile(path, data); !st) {
    kit::Log("write notebook image {}: {}", path, st.error());
    return kit::Fail(kit::Wrap(st.error(), "write notebook image"));
  }
  return SavedImage{id, name, type->MIME};
}

// Refuses an empty notebook id, which find would take as the root folder.
kit::Result<ImageFile> ImageFolder::Open(std::string_view notebook_id, std::string_view image_id) {
  if (auto st = ValidateID("notebook", notebook_id); !st) return kit::Fail(st.error());
  if (auto st = ValidateID("notebook image", image_id); !st) return kit::Fail(st.error());
  return find(notebook_id, image_id);
}

// The extension is not part of an id, so each known one is tried in turn and the first that is not
// a folder wins.
kit::Result<ImageFile> ImageFolder::find(std::string_view notebook_id, std::string_view image_id) {
  auto dir = folderOf(notebook_id);
  if (!dir) return kit::Fail(dir.error());
  if (auto st = ValidateID("notebook image", image_id); !st) return kit::Fail(st.error());
  if (kit::TrimSpace(image_id) != image_id) {
    return kit::Fail(kit::Error::Invalid("notebook image id contains invalid characters"));
  }
  for (const auto& e : kImageExts) {
    std::string path = kit::JoinPath(*dir, std::string(image_id) + std::string(e.ext));
    struct stat st;
    if (internal::platform::Stat(path, st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ImageFile{path, std::string(e.mime)};
      continue;
    }
    // Neither error is a failure: the file is not there under this extension, so the next is
    // tried.
    if (errno == ENOENT || errno == ENOTDIR) continue;
    // Taken before the log call, which could change errno.
    kit::Error cause = imageSysError(errno);
    kit::Log("stat notebook image {}: {}", path, cause);
    return kit::Fail(kit::Wrap(cause, "stat notebook image {}", image_id));
  }
  return kit::Fail(ErrImageNotFound);
}

// Returns the path of the new file, or an empty string when the target already has the image.
// CopyPage lists only new files, so an undo does not delete an image that was there before.
kit::Result<std::string> ImageFolder::copyImage(std::string_view source_id, std::string_view target_id,
                                               std::string_view image_id) {
  auto src = find(source_id, image_id);
  if (!src) return kit::Fail(src.error());
  auto dir = folderOf(target_id);
  if (!dir) return kit::Fail(dir.error());
  if (auto st = imageMkdirs(*dir); !st) {
    kit::Log("mkdir notebook images {}: {}", *dir, st.error());
    return kit::Fail(kit::Wrap(st.error(), "mkdir notebook images {}", target_id));
  }
  // Id and extension stay the same, so the page's text needs only a new prefix.
  std::string path = kit::JoinPath(*dir, kit::BaseName(src->Path));
  struct stat st;
  if (internal::platform::Stat(path, st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::string();
  } else if (errno != ENOENT) {
    kit::Error cause = imageSysError(errno);
    kit::Log("stat notebook image {}: {}", path, cause);
    return kit::Fail(kit::Wrap(cause, "stat notebook image {}", path));
  }
  auto data = readImageFile(src->Path);
  if (!data) {
    kit::Log("read notebook image {}: {}", src->Path, data.error());
    return kit::Fail(kit::Wrap(data.error(), "read notebook image {}", src->Path));
  }
  // A file that appeared since the check above makes this fail rather than be replaced.
  if (auto w = writeImageFile(path, *data); !w) {
    kit::Log("write notebook image {}: {}", path, w.error());
    return kit::Fail(kit::Wrap(w.error(), "write notebook image {}", path));
  }
  return path;
}

// Copies the images first and rewrites the text only when all are in place. On an error Body stays
// empty and Created holds the files made so far, which the caller can pass to RemoveCopied.
ImageFolder::CopyResult ImageFolder::CopyPage(std::string_view body, std::string_view source_id,
                                              std::string_view target_id) {
  CopyResult out;
  std::string from = imagePrefix(source_id);
  if (body.find(from) == std::string_view::npos) {
    out.Copied.Body = std::string(body);
    return out;
  }
  // An image used twice in a page is copied once. std::less<> lets the lookup take a view without
  // building a string.
  std::set<std::string, std::less<>> handled;
  size_t pos = 0;
  while ((pos = body.find(from, pos)) != std::string_view::npos) {
    size_t b = pos + from.size();
    size_t e = b;
    while (e < body.size() && imageIDByte(body[e])) ++e;
    pos = e;
    std::string_view id = body.substr(b, e - b);
    // The id is empty when the prefix is followed by a byte outside the id set, such as ")".
    if (id.empty() || handled.contains(id)) continue;
    handled.emplace(id);
    auto made = copyImage(source_id, target_id, id);
    if (!made) {
      out.err = made.error();
      return out;
    }
    if (!made->empty()) out.Copied.Created.push_back(std::move(*made));
  }
  std::string to = imagePrefix(target_id);
  std::string rewritten;
  rewritten.reserve(body.size());
  size_t last = 0;
  // Each old prefix is exchanged and the text between is kept: from "nb1" to "nb2",
  // "/api/notebooks/nb1/images/a" becomes "/api/notebooks/nb2/images/a". The search goes on in the
  // source text behind the match, so inserted prefixes are never matched again.
  for (size_t at = body.find(from); at != std::string_view::npos; at = body.find(from, last)) {
    rewritten.append(body.substr(last, at - last));
    rewritten += to;
    last = at + from.size();
  }
  rewritten.append(body.substr(last));
  out.Copied.Body = std::move(rewritten);
  return out;
}

// A file that cannot be removed is logged and the rest are still tried.
void ImageFolder::RemoveCopied(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (::unlink(p.c_str()) != 0) kit::Log("remove copied notebook image {}: {}", p, imageSysError(errno));
  }
}

kit::Status ImageFolder::RemoveNotebook(std::string_view notebook_id) {
  // The folder of the pages of no notebook stays, whatever a row says.
  if (notebook_id == kRootImageFolder) return {};
  // folderOf would turn an empty id into the root folder, which must stay, so it is refused first.
  if (notebook_id.empty()) return kit::Fail(kit::Error::Invalid("notebook id is required"));
  auto dir = folderOf(notebook_id);
  if (!dir) return kit::Fail(dir.error());
  if (auto st = internal::platform::RemoveTree(*dir); !st) {
    kit::Log("remove notebook images {}: {}", *dir, st.error());
    return kit::Fail(kit::Wrap(st.error(), "remove notebook images {}", notebook_id));
  }
  return {};
}

}  // namespace app::note
