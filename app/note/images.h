// The page images on disk: one folder per notebook id ("root" for pages of
// no notebook) below the image folder, one file per image named by its id
// and the extension of its type. The notebook service owns one and hands it
// to the image routes; its page moves and notebook deletes copy and remove
// images through it. Safe from any thread: it keeps no state beside the
// folder's path, and the service orders the moves and deletes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/store/notes.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::note {

// A stored image that none of the extensions finds.
extern const kit::Error ErrImageNotFound;  // "notebook image not found"

// The largest image upload, in bytes.
inline constexpr int64_t kMaxImageBytes = 20971520;
// The image folder that stands for pages of no notebook.
inline constexpr const char* kRootImageFolder = "root";

struct SavedImage {
  std::string ID;
  std::string Name;  // display name of the upload
  std::string MIME;
};

struct ImageFile {
  std::string Path;  // absolute
  std::string MIME;
};

// The type of an image found from its first bytes.
struct ImageType {
  std::string Ext;  // ".png", ".jpg", ".gif", ".webp"
  std::string MIME;
};

// PNG, JPEG, GIF or WebP by signature, else "unsupported image type".
kit::Result<ImageType> SniffImage(std::string_view data);
// An id that may name a folder or file: "<label> id is required", "... is
// too long" (over 64 bytes), "... contains invalid characters" (anything but
// ASCII letters, digits, "-" and "_"). label is "notebook" or "notebook image".
kit::Status ValidateID(std::string_view label, std::string_view id);
// "/api/notebooks/<notebook id or root>/images/<image id>".
std::string ImagePath(std::string_view notebook_id, std::string_view image_id);

class ImageFolder {
 public:
  // notes answers whether an upload's notebook exists; dir is the image
  // folder, made already.
  ImageFolder(std::shared_ptr<store::NoteRepository> notes, std::string dir)
      : notes_(std::move(notes)), dir_(std::move(dir)) {}

  // The notebook id "root" stands for pages of no notebook.
  kit::Result<SavedImage> Save(const kit::Context& ctx, std::string_view notebook_id, std::string_view file_name,
                               std::string_view data);
  kit::Result<ImageFile> Open(std::string_view notebook_id, std::string_view image_id);
  const std::string& Dir() const { return dir_; }

  // The images of a page body, copied for a page move.
  struct CopiedImages {
    std::string Body;
    std::vector<std::string> Created;  // files made in the target folder
  };
  // On failure err is set and Created holds the files made before it.
  struct CopyResult {
    CopiedImages Copied;
    std::optional<kit::Error> err;
  };
  // Copies every image of source_id the body names into target_id's folder
  // and rewrites their paths in the body.
  CopyResult CopyPage(std::string_view body, std::string_view source_id, std::string_view target_id);
  void RemoveCopied(const std::vector<std::string>& paths);
  // The notebook's image folder, gone; the root folder stays.
  kit::Status RemoveNotebook(std::string_view notebook_id);

 private:
  kit::Result<ImageFile> find(std::string_view notebook_id, std::string_view image_id);
  // The path of a stored image copied into the target folder; "" when the
  // target already holds it.
  kit::Result<std::string> copyImage(std::string_view source_id, std::string_view target_id,
                                     std::string_view image_id);
  // The image folder of a notebook id ("" is root); the id must be valid.
  kit::Result<std::string> folderOf(std::string_view notebook_id);

  const std::shared_ptr<store::NoteRepository> notes_;
  const std::string dir_;
};

}  // namespace app::note
