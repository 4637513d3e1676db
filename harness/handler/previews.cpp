#include "harness/handler/previews.h"

#include <fmt/format.h>

#include "harness/handler/route.h"
#include "harness/persist/previews.h"
#include "harness/preview/preview.h"
#include "harness/view/view.h"
#include "internal/fileserver/fileserver.h"
#include "internal/platform/syserror.h"
#include "kit/path.h"
#include "kit/text.h"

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

bool IsHTMLName(std::string_view rel) {
  std::string lower = kit::AsciiLower(rel);
  return kit::HasSuffix(lower, ".html") || kit::HasSuffix(lower, ".htm");
}

}  // namespace

kit::Status Previews::Set(std::shared_ptr<preview::Store> store, std::shared_ptr<persist::PreviewRepository> items) {
  if (!store) return kit::Fail("preview store is required");
  if (!items) return kit::Fail("preview catalog is required");
  store_ = std::move(store);
  items_ = std::move(items);
  return {};
}

void Previews::ListPreviews(Exchange& ex) {
  if (!items_) {
    fail(ex, kit::Error::Internal("preview catalog is not configured"));
    return;
  }
  auto items = items_->List(ex.req.ctx);
  if (!items) {
    fail(ex, items.error(), kFailed);
    return;
  }
  kit::OrderedJSON list = kit::OrderedJSON::array();
  for (const auto& p : *items) list.push_back(view::PreviewItem(p));
  reply(ex, kit::OrderedJSON{{"items", std::move(list)}});
}

void Previews::GetPreviewScript(Exchange& ex) {
  auto script = preview::ScriptFile(ex.req.Param("name"));
  if (!script) {
    fail(ex, script.error(), kMissing);
    return;
  }
  ex.SetHeader("Cache-Control", "no-store");
  ex.Data(Code::kOk, script->content_type, script->data);
}

void Previews::GetPreviewOrigin(Exchange& ex) {
  if (origin_.empty()) {
    fail(ex, kit::Error::Internal("preview origin is not listening"));
    return;
  }
  ex.SetHeader("Cache-Control", "no-store");
  reply(ex, kit::OrderedJSON{{"base", origin_}});
}

void Previews::GetPreview(Exchange& ex) { servePreview(ex, preview::kPageSecurityPolicy); }

void Previews::GetFramedPreview(Exchange& ex) { servePreview(ex, preview::kFramedPageSecurityPolicy); }

void Previews::servePreview(Exchange& ex, const char* policy) {
  if (!store_) {
    fail(ex, kit::Error::Internal("preview store is not configured"));
    return;
  }
  std::string rel = ex.req.Param("filepath");
  if (kit::HasPrefix(rel, "/")) rel.erase(0, 1);
  std::string id = ex.req.Param("id");
  auto abs = store_->File(id, rel);
  if (!abs) {
    fail(ex, abs.error(), kRefused);
    return;
  }

  // The name as the store took it ("" is the folder's index.html).
  auto clean = preview::NormalizeRel(rel, false);
  std::string name = clean ? *clean : rel;

  // The file is opened once, without leaving the instance's folder through
  // a link swapped in after the store's check, and read from that opening.
  fileserver::Options opts;
  opts.within = kit::JoinPath(store_->Root(), id);
  auto file = fileserver::Open(*abs, opts);
  if (!file) {
    const kit::Error& err = file.error();
    switch (Lookup(err, kOpenFaults, OpenFault::kOther)) {
      case OpenFault::kNotFound:
        // A folder is not a file: no listings.
        fail(ex, kit::Errorf(kit::ErrorKind::kNotFound, "preview file not found: {}", rel));
        return;
      case OpenFault::kEscapes:
        fail(ex, kit::Errorf(kit::ErrorKind::kInvalid, "preview path escapes instance dir: {}", name));
        return;
      case OpenFault::kOther:
        fail(ex, kit::Wrap(err, "stat preview {}", rel), kFailed);
        return;
    }
    return;
  }

  ex.SetHeader("Cache-Control", "no-store");
  ex.SetHeader("X-Content-Type-Options", "nosniff");
  if (IsHTMLName(name)) {
    ex.SetHeader("Content-Security-Policy", policy);
    auto page = file->ReadAll();
    if (!page) {
      fail(ex, kit::Wrap(page.error(), "read preview {}", rel), kFailed);
      return;
    }
    ex.Data(Code::kOk, "text/html; charset=utf-8", preview::InjectCaptureScripts(*page));
    return;
  }
  // Other files of the folder may be anything an agent wrote; one that a
  // browser would run as a page gets no script rights in the app's origin.
  opts.sandbox_scriptable = true;
  if (auto st = fileserver::Serve(ex, *file, name, opts); !st) {
    fail(ex, kit::Wrap(st.error(), "read preview {}", rel), kFailed);
  }
}

internal::httpx::Routes Previews::Routes(std::shared_ptr<Previews> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/instances/:id/preview/*filepath", Bind(h, &Previews::GetPreview)},
      {"GET", "/previews", Bind(h, &Previews::ListPreviews)},
      {"GET", "/preview/script/:name", Bind(h, &Previews::GetPreviewScript)},
      {"GET", "/preview/origin", Bind(h, &Previews::GetPreviewOrigin)},
  };
}

internal::httpx::Routes Previews::OriginRoutes(std::shared_ptr<Previews> h, std::string_view key) {
  using internal::httpx::Bind;
  return {
      {"GET", fmt::format("/{}/api/instances/:id/preview/*filepath", key), Bind(h, &Previews::GetFramedPreview)},
      {"GET", "/api/preview/script/:name", Bind(h, &Previews::GetPreviewScript)},
  };
}

}  // namespace harness::handler
