// Multipart form bodies (multipart/form-data). Text fields and small files
// stay in memory; once the in-memory budget is spent, further file parts go
// to temporary files, which are removed when the last copy of the form goes.
// A parsed form is immutable and may be shared between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/httpx/request.h"
#include "kit/error.h"

namespace internal::httpx {

// Files of forms parsed with the default budget keep this much in memory.
inline constexpr size_t kMultipartMemory = 33u << 20;  // 34,603,008 bytes

class FilePart {
 public:
  std::string field;
  std::string filename;  // base name as sent
  std::string content_type;
  size_t size = 0;
  // The bytes, from memory or from the temporary file.
  kit::Result<std::string> Read() const;
  bool in_memory() const { return !spill_; }
  // The bytes held in memory, without a copy; empty when spilled.
  std::string_view memory() const { return spill_ ? std::string_view() : std::string_view(data_); }
  // The temporary file when spilled, else "".
  std::string temp_path() const;

 private:
  friend kit::Result<struct MultipartForm> ParseMultipartForm(const Request&, size_t);
  std::string data_;
  struct Spill;
  std::shared_ptr<Spill> spill_;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, std::vector<FilePart>, std::less<>> files;
};

kit::Result<MultipartForm> ParseMultipartForm(const Request& req, size_t max_memory = kMultipartMemory);

}  // namespace internal::httpx
