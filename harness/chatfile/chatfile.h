// Chat attachments: files uploaded with a chat message are stored in the
// instance's workspace below .agent/uploads/<id>/<name>, and the message
// carries them as an attachment envelope at its end. Service is stateless
// and safe from any thread; the free functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/json_fwd.h"

namespace harness::chatfile {

// Largest upload accepted (20 MiB). Readers of an upload take one byte more,
// so that an oversized file reaches the size check.
inline constexpr int64_t kMaxUploadBytes = 20971520;

// For callers that hold the service by pointer and find it missing.
inline constexpr char kServiceRequired[] = "chat file service is required";

// Wrapped by "chat file not found: <id>" when an id folder holds no file.
extern const kit::Error ErrChatFileNotFound;  // "chat file not found"

inline constexpr char kKindDocument[] = "document";
inline constexpr char kKindText[] = "text";
inline constexpr char kKindCode[] = "code";
inline constexpr char kKindImage[] = "image";

// One stored attachment. JSON keys "id", "name", "path", "rel", "size",
// "mime", "kind", in this order, always written.
struct FileInfo {
  std::string ID;    // 32 lower-case hex characters; also its folder's name
  std::string Name;  // cleaned name under which the file is stored
  std::string Path;  // path on disk: workspace/.agent/uploads/<id>/<name>
  std::string Rel;   // ".agent/uploads/<id>/<name>"
  int64_t Size = 0;
  std::string MIME;  // sniffed from the content
  std::string Kind;  // kKindDocument, kKindText, kKindCode or kKindImage
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

kit::OrderedJSON FileInfoJSON(const FileInfo& f);

// A stored attachment found again by its id.
struct OpenedFile {
  std::string path;  // absolute, links resolved
  std::string mime;  // sniffed from the first 512 bytes
};

class Service {
 public:
  // Stores data as an attachment of the workspace. Every refusal comes before
  // anything is written.
  kit::Result<FileInfo> Save(std::string_view workspace, std::string_view name, std::string_view data) const;
  // The stored file of the attachment id and its content type.
  kit::Result<OpenedFile> Open(std::string_view workspace, std::string_view id) const;
};

// The message text with the envelope of files at its end (the text alone when
// there are no files).
kit::Result<std::string> Format(std::string_view text, const std::vector<FileInfo>& files);

struct Parsed {
  std::string text;
  std::vector<FileInfo> files;
};
// The text without the last well-formed envelope, and its files. A message
// without one is all text. Never fails.
Parsed Parse(std::string_view message);

// A title candidate for an instance whose first message this is.
std::string PreviewTitle(std::string_view message);

// The kind of a file from its name's extension, else from its content type.
kit::Result<std::string> Classify(std::string_view name, std::string_view content_type);

// The name under which an upload is stored: last path element, characters
// that cannot stand in a file name replaced, long names shortened.
kit::Result<std::string> SanitizeName(std::string_view name);

// Refuses programs (Windows/DOS "MZ" and ELF images) whatever their name.
kit::Status RejectExecutable(std::string_view data);

}  // namespace harness::chatfile
