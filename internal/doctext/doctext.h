// The text of documents and of bytes in any character set. FileText reads
// a file: PDF, office, EPUB and workbook files become Markdown, rendered in
// a worker process of their own with limits on time and memory, so that a
// hostile or broken document cannot take the caller down; every other file
// is read whole and decoded as text. Bytes decodes a byte string to UTF-8.
// RecentTexts keeps the last few document texts for callers that read a
// document again and again. No shared state outside a RecentTexts, which
// locks its own: every function may run on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace internal::doctext {

// The text of the file at path. Documents (".pdf", ".odt", ".docx",
// ".epub", ".pptx" and the OOXML workbooks) are rendered as Markdown and
// must hold some text ("no extractable text in <path>"); legacy workbooks
// (".xls", ".xlt", ".xlsb") are refused without opening the file; every
// other file is read whole, refused when it sniffs as a picture, sound,
// video, document or archive, and decoded with Bytes. Cancelling ctx ends
// a running document worker at once ("extract <path>: context canceled").
kit::Result<std::string> FileText(const kit::Context& ctx, const std::string& path);
kit::Result<std::string> FileText(const std::string& path);

// FileText that keeps the texts of the last few documents it extracted,
// by path and fingerprint (device, inode, size, modification and change
// times), so that reading a document page by page extracts it once. A text
// is kept only while the file's fingerprint is the same after its
// extraction as before, never past max_files texts or max_bytes in all,
// and never when it is an error. Files of the text road are read each
// time. Safe from many threads; no lock is held while a document is
// extracted, so two callers of one new document may both extract it.
class RecentTexts {
 public:
  explicit RecentTexts(size_t max_files = 4, size_t max_bytes = 32u << 20);
  kit::Result<std::string> FileText(const kit::Context& ctx, const std::string& path);
  kit::Result<std::string> FileText(const std::string& path);

 private:
  struct Entry {
    std::string path;
    std::string fingerprint;
    std::string text;
  };
  const size_t max_files_;
  const size_t max_bytes_;
  kit::Mutex mu_;                           // guards entries_ and bytes_
  std::list<Entry> entries_ GUARDED_BY(mu_);  // the most recently used first
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

// The bytes as UTF-8: valid UTF-8 as it is (less one leading byte-order
// mark), other bytes in the character set that detection ranks best, a CJK
// reading preferred over a Latin single-byte one.
kit::Result<std::string> Bytes(std::string_view data);

// The deepest nesting of elements a tree built from outside HTML or XML
// may have. Parsing grows with the square of the open elements, and the
// readers walk trees by recursion; real documents stay far below it.
inline constexpr size_t kMaxTreeDepth = 512;
// "elements nest deeper than 512" when an HTML parser would build html into
// a tree deeper than kMaxTreeDepth (told in one pass, before any parse).
kit::Status CheckHtmlDepth(std::string_view html);
// html less the tags that would nest past kMaxTreeDepth (the starts past it
// and the ends that close them): the same text, in a tree no deeper.
std::string FlattenHtmlDepth(std::string_view html);

// The worker entry. Every program that extracts documents calls it first
// in main: when the program was started as a document worker, it does the
// work and ends the process; otherwise it returns at once.
void RunWorkerIfAsked(int argc, char** argv);

// Limits of one document worker. A document gets CPU time by its size,
// cpu_base and cpu_per_mib for each MiB begun, so that a small hostile one
// ends in seconds; twice that and half a minute more of wall time; cpu and
// wall bound them all and suit a PDF of a thousand pages. Tests shorten
// them.
struct WorkerLimits {
  std::chrono::seconds cpu{300};          // RLIMIT_CPU at most
  std::chrono::milliseconds wall{600000}; // killed after this long at most
  uint64_t address_space = 8ull << 30;    // RLIMIT_AS (not under ASan)
  std::chrono::seconds cpu_base{15};
  std::chrono::seconds cpu_per_mib{4};
};
// The limits of the worker for a document of size bytes.
WorkerLimits LimitsForDocument(const WorkerLimits& limits, uint64_t size);
WorkerLimits CurrentWorkerLimits();
// For tests: replaces the limits of the workers started from now on.
void SetWorkerLimits(const WorkerLimits& limits);

}  // namespace internal::doctext
