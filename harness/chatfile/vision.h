// Vision input: the image attachments of a user message become JPEG data
// URLs that the model sees as pictures; other attachments stay in the
// envelope. VisionEncoder keeps the encoded pictures by path, size and
// modification time, so a long conversation does not re-encode them at every
// step; it is safe from any thread. The free functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "harness/chatfile/chatfile.h"
#include "harness/core/list.h"
#include "harness/core/message.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::chatfile {

inline constexpr int kVisionJPEGQuality = 70;
inline constexpr size_t kVisionCacheBytes = 64u << 20;

// A message as the model gets it: its text (the envelope without the
// pictures) and the pictures, in the order of the attachments; nil when
// there are none.
struct VisionMessage {
  std::string text;
  core::List<core::ImageInput> images;
};

class VisionEncoder {
 public:
  // cache_bytes bounds the data URLs kept (0 keeps none).
  explicit VisionEncoder(size_t cache_bytes = kVisionCacheBytes);

  // Takes the image attachments of the message out of its envelope. An image
  // whose file is gone is left out with a note in the text; one that cannot
  // be turned into a picture for the model stays in the envelope as
  // metadata. Both are logged. Errors come only from writing the envelope.
  kit::Result<VisionMessage> EncodeVision(std::string_view message);
  // The attachment's picture as a JPEG data URL.
  kit::Result<core::ImageInput> EncodeImage(const FileInfo& f);

 private:
  struct Key {
    std::string path;
    int64_t size;
    int64_t mtime_ns;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    std::string url;
  };

  std::optional<std::string> Lookup(const Key& key);
  void Store(const Key& key, const std::string& url);

  const size_t cache_bytes_;
  kit::Mutex mu_;  // guards lru_, index_ and used_
  std::list<Entry> lru_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_ GUARDED_BY(mu_);
  size_t used_ GUARDED_BY(mu_) = 0;
};

// EncodeVision over one encoder shared by the whole process.
kit::Result<VisionMessage> EncodeVision(std::string_view message);

// Decodes a JPEG, PNG, GIF (first frame) or WebP picture, turns it upright by
// its EXIF orientation, puts it on opaque white and encodes it as JPEG at
// quality 70, keeping its pixel size. name is for messages.
kit::Result<std::string> CompressVisionJPEG(std::string_view data, std::string_view name);

// The content type of a picture judged from its bytes ("image/png", ...).
std::string DetectImageType(std::string_view data);

}  // namespace harness::chatfile
