// PDF text through poppler: the text of each page in reading order, pages
// apart by a blank line; poppler's error messages become warnings.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

#include "internal/doctext/detail.h"

namespace internal::doctext::detail {

namespace {

void CollectPopplerWarning(const std::string& message, void* closure) {
  static_cast<std::vector<std::string>*>(closure)->push_back(message);
}

void DropPopplerMessage(const std::string&, void*) {}

}  // namespace

kit::Result<Rendered> RenderPDF(const std::string& path) {
  Rendered r;
  // The callback is global: the worker renders one document only.
  poppler::set_debug_error_function(CollectPopplerWarning, &r.warnings);
  struct ResetCallback {
    ~ResetCallback() { poppler::set_debug_error_function(DropPopplerMessage, nullptr); }
  } reset;
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) {
    std::string cause = "cannot open the document";
    if (!r.warnings.empty()) cause += " (" + r.warnings.back() + ")";
    return kit::Fail(cause);
  }
  if (doc->is_locked()) return kit::Fail("the document is encrypted");
  int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\f' ||
                             text.back() == '\r' || text.back() == '\t')) {
      text.pop_back();
    }
    if (text.empty()) continue;
    if (!r.markdown.empty()) r.markdown += "\n\n";
    r.markdown += text;
  }
  return r;
}

}  // namespace internal::doctext::detail
