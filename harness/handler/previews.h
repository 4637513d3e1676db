// The preview routes: the catalog of preview pages, the capture scripts, and
// the files of an instance's preview folder.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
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

  void GetPreview(internal::httpx::Exchange& ex);        // GET /instances/:id/preview/*filepath
  void ListPreviews(internal::httpx::Exchange& ex);      // GET /previews
  void GetPreviewScript(internal::httpx::Exchange& ex);  // GET /preview/script/:name

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Previews> h);

 private:
  std::shared_ptr<preview::Store> store_;
  std::shared_ptr<persist::PreviewRepository> items_;
};

}  // namespace harness::handler
