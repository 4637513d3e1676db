// The image relay: an image on another host that the user asked to load
// (from a model's answer or an agent's page), fetched by the server under
// the rules of outside fetches (public addresses only, checked at every
// redirect) and given from the app's own origin, so that the page's policy
// lets no image from elsewhere in. Only pictures of a few raster types
// pass. The object is immutable after construction; its route runs on many
// request threads at once.
#pragma once

#include <memory>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::tool::builtin {
struct WebFetchNet;
}

namespace harness::handler {

// The largest image relayed.
inline constexpr size_t kRemoteImageBytes = 2 * 1024 * 1024;

class RemoteImages {
 public:
  // Over the system's resolver and the real address rules.
  RemoteImages();
  // Over net (tests reach pictures on 127.0.0.1 through one).
  explicit RemoteImages(const tool::builtin::WebFetchNet& net);

  void GetRemoteImage(internal::httpx::Exchange& ex);  // GET /remote-image?url=

  static internal::httpx::Routes Routes(std::shared_ptr<RemoteImages> h);

 private:
  std::shared_ptr<const tool::builtin::WebFetchNet> net_;
};

}  // namespace harness::handler
