// HTML to readable text for WebFetch.
#include <gumbo.h>

#include <cstdlib>
#include <unordered_set>
#include <utility>
#include <vector>

#include "harness/tool/builtin/webfetch.h"
#include "internal/doctext/doctext.h"
#include "kit/text.h"

namespace harness::tool::builtin {

namespace {

// Gumbo's memory, released in one sweep: freeing its tree node by node
// recurses once per level, which a deeply nested page would turn into a
// stack overflow.
class Arena {
 public:
  ~Arena() {
    for (void* p : live_) std::free(p);
  }
  static void* Alloc(void* self, size_t size) {
    void* p = std::malloc(size);
    if (p != nullptr) static_cast<Arena*>(self)->live_.insert(p);
    return p;
  }
  static void Free(void* self, void* p) {
    if (p == nullptr) return;
    static_cast<Arena*>(self)->live_.erase(p);
    std::free(p);
  }

 private:
  std::unordered_set<void*> live_;
};

bool IsBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_PRE:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_LI: case GUMBO_TAG_TR: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_BLOCKQUOTE:
      return true;
    default:
      return false;
  }
}

bool IsText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE;
}

const GumboVector* Children(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &n->v.element.children;
    default:
      return nullptr;
  }
}

// Every text node below n, in document order.
std::string CollectText(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsText(n)) {
      out += n->v.text.text;
      continue;
    }
    if (const GumboVector* kids = Children(n)) {
      for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
  }
  return out;
}

bool IsWhiteSpace(int32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string collapseReadable(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::string kept;
    bool pending_space = false;
    for (size_t i = 0; i < line.size();) {
      size_t at = i;
      int32_t r = kit::DecodeRune(line, i);
      if (r >= 0 && IsWhiteSpace(r)) {
        pending_space = !kept.empty();
        continue;
      }
      if (pending_space) kept += ' ';
      pending_space = false;
      kept.append(line.substr(at, i - at));
    }
    if (!kept.empty()) {
      if (!out.empty()) out += '\n';
      out += kept;
    }
    start = end + 1;
  }
  return out;
}

kit::Result<ReadablePage> htmlToReadable(std::string_view html) {
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::Alloc;
  options.deallocator = &Arena::Free;
  options.userdata = &arena;
  // Parse errors are not used; recording them copies the stack of open
  // elements each time, which a deeply nested page turns into gigabytes.
  options.max_errors = 0;
  // The parser's work grows with the square of the open elements: a page
  // nested past the bound is parsed without the tags past it, its text
  // kept.
  std::string flat = internal::doctext::FlattenHtmlDepth(html);
  GumboOutput* doc = gumbo_parse_with_options(&options, flat.data(), flat.size());
  if (doc == nullptr || doc->document == nullptr) return kit::Fail("parse html: parser gave no document");

  ReadablePage page;
  std::string buf;
  // A walk with an explicit stack; a null entry marks the end of a block
  // element, after its children.
  std::vector<const GumboNode*> stack{doc->document};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n == nullptr) {
      buf += '\n';
      continue;
    }
    if (IsText(n)) {
      buf += n->v.text.text;
      continue;
    }
    const GumboVector* kids = Children(n);
    if (kids == nullptr) continue;  // comments
    if (n->type != GUMBO_NODE_DOCUMENT) {
      GumboTag tag = n->v.element.tag;
      if (n->type == GUMBO_NODE_TEMPLATE || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE ||
          tag == GUMBO_TAG_NOSCRIPT || tag == GUMBO_TAG_TEMPLATE) {
        continue;
      }
      if (tag == GUMBO_TAG_TITLE) {
        if (page.title.empty()) page.title = std::string(kit::TrimSpace(CollectText(n)));
        continue;
      }
      if (tag == GUMBO_TAG_BR) {
        buf += '\n';
        continue;
      }
      if (IsBlock(tag)) {
        if (!buf.empty()) buf += '\n';
        stack.push_back(nullptr);
      } else if (tag == GUMBO_TAG_HEADER || tag == GUMBO_TAG_FOOTER) {
        if (!buf.empty()) buf += '\n';
      }
    }
    for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
  }
  page.text = collapseReadable(buf);
  if (page.text.empty()) return kit::Fail("page text is empty");
  return page;
}

}  // namespace harness::tool::builtin
