// PDF text through poppler: the text of each page in reading order, pages
// apart by a blank line; poppler's error messages become warnings.
//
// poppler and the thirty libraries it needs (fonts, colour, images, NSS)
// are opened on the first PDF, in the document worker, instead of at every
// start of the server: the few calls made here go through a table read from
// the library by their symbol names. A member function is called as a
// function whose first argument is the object; a class returned by value is
// built in memory handed over first, so no poppler symbol is linked.
#include <dlfcn.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <mutex>
#include <new>

#include "internal/doctext/detail.h"

namespace internal::doctext::detail {

namespace {

using PopplerMessageFunc = void (*)(const std::string&, void*);

struct PopplerAPI {
  void (*set_debug_error_function)(PopplerMessageFunc, void*) = nullptr;
  poppler::document* (*load_from_file)(const std::string&, const std::string&, const std::string&) = nullptr;
  void (*document_destroy)(poppler::document*) = nullptr;
  bool (*is_locked)(const poppler::document*) = nullptr;
  int (*pages)(const poppler::document*) = nullptr;
  poppler::page* (*create_page)(const poppler::document*, int) = nullptr;
  void (*page_destroy)(poppler::page*) = nullptr;
  // Builds the page's text, a poppler::ustring, in the memory given first.
  void (*page_text)(void*, const poppler::page*, const poppler::rectf&, poppler::page::text_layout_enum) = nullptr;
  // Builds the UTF-8 bytes, a poppler::byte_array, in the memory given first.
  void (*ustring_to_utf8)(void*, const void*) = nullptr;
  void (*ustring_destroy)(void*) = nullptr;
};

template <typename Fn>
bool PopplerSym(void* lib, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

// The table, or the reason the library could not be used.
const PopplerAPI* Poppler(std::string& error) {
  static PopplerAPI api;
  static std::string failed;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libpoppler-cpp.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = ::dlerror();
      failed = e ? e : "libpoppler-cpp.so.0: cannot open shared object file";
      return;
    }
    bool ok =
        PopplerSym(lib, api.set_debug_error_function,
                   "_ZN7poppler24set_debug_error_functionEPFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPvES8_") &&
        PopplerSym(lib, api.load_from_file,
                   "_ZN7poppler8document14load_from_fileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_S8_") &&
        PopplerSym(lib, api.document_destroy, "_ZN7poppler8documentD1Ev") &&
        PopplerSym(lib, api.is_locked, "_ZNK7poppler8document9is_lockedEv") &&
        PopplerSym(lib, api.pages, "_ZNK7poppler8document5pagesEv") &&
        PopplerSym(lib, api.create_page, "_ZNK7poppler8document11create_pageEi") &&
        PopplerSym(lib, api.page_destroy, "_ZN7poppler4pageD1Ev") &&
        PopplerSym(lib, api.page_text, "_ZNK7poppler4page4textERKNS_9rectangleIdEENS0_16text_layout_enumE") &&
        PopplerSym(lib, api.ustring_to_utf8, "_ZNK7poppler7ustring7to_utf8Ev") &&
        PopplerSym(lib, api.ustring_destroy, "_ZN7poppler7ustringD1Ev");
    if (!ok) {
      const char* e = ::dlerror();
      failed = e ? e : "libpoppler-cpp.so.0: a function is missing";
    }
  });
  error = failed;
  return failed.empty() ? &api : nullptr;
}

// Objects the library made, given back to it.
struct PopplerDocumentDeleter {
  const PopplerAPI* api;
  void operator()(poppler::document* d) const {
    api->document_destroy(d);
    ::operator delete(d);
  }
};
struct PopplerPageDeleter {
  const PopplerAPI* api;
  void operator()(poppler::page* p) const {
    api->page_destroy(p);
    ::operator delete(p);
  }
};

// A page's text as UTF-8.
std::string PopplerPageText(const PopplerAPI& api, const poppler::page* page) {
  alignas(poppler::ustring) unsigned char text[sizeof(poppler::ustring)];
  api.page_text(text, page, poppler::rectf(), poppler::page::non_raw_non_physical_layout);
  alignas(poppler::byte_array) unsigned char bytes[sizeof(poppler::byte_array)];
  api.ustring_to_utf8(bytes, text);
  api.ustring_destroy(text);
  auto* utf8 = std::launder(reinterpret_cast<poppler::byte_array*>(bytes));
  std::string out(utf8->begin(), utf8->end());
  std::destroy_at(utf8);
  return out;
}

void CollectPopplerWarning(const std::string& message, void* closure) {
  static_cast<std::vector<std::string>*>(closure)->push_back(message);
}

void DropPopplerMessage(const std::string&, void*) {}

}  // namespace

kit::Result<Rendered> RenderPDF(const std::string& path) {
  std::string load_error;
  const PopplerAPI* api = Poppler(load_error);
  if (api == nullptr) return kit::Failf("load poppler: {}", load_error);
  Rendered r;
  // The callback is global: the worker renders one document only.
  api->set_debug_error_function(CollectPopplerWarning, &r.warnings);
  struct ResetCallback {
    const PopplerAPI* api;
    ~ResetCallback() { api->set_debug_error_function(DropPopplerMessage, nullptr); }
  } reset{api};
  std::unique_ptr<poppler::document, PopplerDocumentDeleter> doc(api->load_from_file(path, {}, {}),
                                                                 PopplerDocumentDeleter{api});
  if (!doc) {
    std::string cause = "cannot open the document";
    if (!r.warnings.empty()) cause += " (" + r.warnings.back() + ")";
    return kit::Fail(cause);
  }
  if (api->is_locked(doc.get())) return kit::Fail(std::string(kEncryptedDocument));
  int pages = api->pages(doc.get());
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page, PopplerPageDeleter> page(api->create_page(doc.get(), i), PopplerPageDeleter{api});
    if (!page) continue;
    std::string text = PopplerPageText(*api, page.get());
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
