// The document extractors on small files: the first byte picks the kind
// (PDF, DOCX, PPTX, ODT, EPUB, workbook, or plain text through charset
// detection, and the markup depth pass), the rest is the file. The readers run in this process, where
// the server gives them a worker process of their own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/doctext/detail.h"
#include "internal/doctext/doctext.h"

namespace {

const std::string& FuzzDocPath(std::string_view ext) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/halvora-fuzz-doc-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    return std::string(made);
  }();
  static std::string path;
  path = dir + "/in" + std::string(ext);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const char* const kKinds[] = {".pdf", ".docx", ".pptx", ".odt", ".epub", ".xlsx", ".txt"};
  std::string_view ext = kKinds[in.Byte() % 7];
  std::string_view bytes = in.Rest();
  if (ext == ".txt") {
    (void)internal::doctext::Bytes(bytes);
    // The same bytes as markup: the flat copy always passes the depth bound.
    if (!internal::doctext::CheckHtmlDepth(internal::doctext::FlattenHtmlDepth(bytes))) std::abort();
    return 0;
  }
  const std::string& path = FuzzDocPath(ext);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  (void)internal::doctext::detail::RenderDocument(path);
  return 0;
}
