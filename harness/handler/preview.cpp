#include "harness/handler/handler.h"

#include "harness/handler/errors.h"
#include "harness/persist/previews.h"
#include "harness/preview/preview.h"
#include "internal/fileserver/fileserver.h"
#include "internal/platform/syserror.h"
#include "kit/path.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;
namespace fileserver = internal::fileserver;
namespace platform = internal::platform;

namespace {

// How a preview file that cannot be opened is answered: a missing file (or a
// folder) is not found, a path that leaves the instance's folder is refused,
// anything else is the server's failure.
enum class OpenFault { kNotFound, kEscapes, kOther };
constexpr ErrorRow<OpenFault> kOpenFaults[] = {
    {&platform::ErrNotExist, OpenFault::kNotFound},
    {&fileserver::ErrNotRegular, OpenFault::kNotFound},
    {&fileserver::ErrOutside, OpenFault::kEscapes},
};

kit::OrderedJSON PreviewItemJSON(const persist::PreviewItem& p) {
  return kit::OrderedJSON{
      {"id", p.id},
      {"instance_id", p.instance_id},
      {"path", p.path},
      {"title", p.title},
      {"created_at", kit::FormatStored(p.created_at)},
      {"updated_at", kit::FormatStored(p.updated_at)},
  };
}

bool IsHTMLName(std::string_view rel) {
  std::string lower = kit::AsciiLower(rel);
  return kit::HasSuffix(lower, ".html") || kit::HasSuffix(lower, ".htm");
}

}  // namespace

void Handler::ListPreviews(Exchange& ex) {
  if (!preview_items_) {
    fail(ex, 500, kit::Error("preview catalog is not configured"));
    return;
  }
  auto items = preview_items_->List(ex.req.ctx);
  if (!items) {
    fail(ex, 500, items.error());
    return;
  }
  kit::OrderedJSON list = kit::OrderedJSON::array();
  for (const auto& p : *items) list.push_back(PreviewItemJSON(p));
  reply(ex, kit::OrderedJSON{{"items", std::move(list)}});
}

void Handler::GetPreviewScript(Exchange& ex) {
  auto script = preview::ScriptFile(ex.req.Param("name"));
  if (!script) {
    fail(ex, 404, script.error());
    return;
  }
  ex.SetHeader("Cache-Control", "no-store");
  ex.Data(200, script->content_type, script->data);
}

void Handler::GetPreview(Exchange& ex) {
  if (!preview_) {
    fail(ex, 500, kit::Error("preview store is not configured"));
    return;
  }
  std::string rel = ex.req.Param("filepath");
  if (kit::HasPrefix(rel, "/")) rel.erase(0, 1);
  std::string id = ex.req.Param("id");
  auto abs = preview_->File(id, rel);
  if (!abs) {
    fail(ex, 400, abs.error());
    return;
  }

  // The name as the store took it ("" is the folder's index.html).
  auto clean = preview::NormalizeRel(rel, false);
  std::string name = clean ? *clean : rel;

  // The file is opened once, without leaving the instance's folder through
  // a link swapped in after the store's check, and read from that opening.
  fileserver::Options opts;
  opts.within = kit::JoinPath(preview_->Root(), id);
  auto file = fileserver::Open(*abs, opts);
  if (!file) {
    const kit::Error& err = file.error();
    switch (Lookup(err, kOpenFaults, OpenFault::kOther)) {
      case OpenFault::kNotFound:
        // A folder is not a file: no listings.
        fail(ex, 404, kit::Errorf("preview file not found: {}", rel));
        return;
      case OpenFault::kEscapes:
        fail(ex, 400, kit::Errorf("preview path escapes instance dir: {}", name));
        return;
      case OpenFault::kOther:
        fail(ex, 500, kit::Wrap(err, "stat preview {}", rel));
        return;
    }
    return;
  }

  ex.SetHeader("Cache-Control", "no-store");
  ex.SetHeader("X-Content-Type-Options", "nosniff");
  if (IsHTMLName(name)) {
    auto page = file->ReadAll();
    if (!page) {
      fail(ex, 500, kit::Wrap(page.error(), "read preview {}", rel));
      return;
    }
    ex.Data(200, "text/html; charset=utf-8", preview::InjectCaptureScripts(*page));
    return;
  }
  // Other files of the folder may be anything an agent wrote; one that a
  // browser would run as a page gets no script rights in the app's origin.
  opts.sandbox_scriptable = true;
  if (auto st = fileserver::Serve(ex, *file, name, opts); !st) {
    fail(ex, 500, kit::Wrap(st.error(), "read preview {}", rel));
  }
}

}  // namespace harness::handler
