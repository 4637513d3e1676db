// The preview routes: the catalog of preview pages, the capture scripts, and
// the files of an instance's preview folder, on the API's origin and on the
// preview origin (a port of its own that serves previews and no API).
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"
#include "kit/error.h"

namespace harness::preview {
class Store;
}
namespace harness::persist {
class PreviewRepository;
}

namespace harness::handler {

class Previews {
 public:
  // Attaches the preview file store and its catalog; called once, before
  // serving starts. Without them the routes answer 500.
  kit::Status Set(std::shared_ptr<preview::Store> store, std::shared_ptr<persist::PreviewRepository> items);

  // The preview origin's base address ("http://127.0.0.1:<port>/<key>"),
  // once it listens; called once, before the API serves.
  void SetOrigin(std::string base) { origin_ = std::move(base); }

  void GetPreview(internal::httpx::Exchange& ex);        // GET /instances/:id/preview/*filepath
  void ListPreviews(internal::httpx::Exchange& ex);      // GET /previews
  void GetPreviewScript(internal::httpx::Exchange& ex);  // GET /preview/script/:name
  void GetPreviewOrigin(internal::httpx::Exchange& ex);  // GET /preview/origin
  // The page route of the preview origin, below its key.
  void GetFramedPreview(internal::httpx::Exchange& ex);

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Previews> h);
  // The preview origin's routes: a preview's files below the secret key
  // (which only a holder of the API token learns), and the capture scripts.
  static internal::httpx::Routes OriginRoutes(std::shared_ptr<Previews> h, std::string_view key);

 private:
  void servePreview(internal::httpx::Exchange& ex, const char* policy);

  std::shared_ptr<preview::Store> store_;
  std::shared_ptr<persist::PreviewRepository> items_;
  std::string origin_;
};

}  // namespace harness::handler
