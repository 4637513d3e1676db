// The account service as the platform tools and the transcript service meet
// it: its platform call bound into a shopapi CallFunc, and its audio
// transcription as the transcript service's recognition. Both only forward
// and are safe from any thread, as the account service is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/shopapi/gateway.h"
#include "app/transcript/service.h"
#include "internal/shopauth/service.h"

namespace cmd::server {

// The platform data gateway over shop's Platform, status and body as the
// service gives them.
inline std::shared_ptr<app::shopapi::Gateway> PlatformGateway(std::shared_ptr<internal::shopauth::Service> shop) {
  return std::make_shared<app::shopapi::CallFunc>(
      [shop = std::move(shop)](const kit::Context& ctx, std::string_view method, std::string_view platform,
                               std::string_view action, const app::shopapi::Query& query, std::string_view body) {
        internal::shopauth::Answer a = shop->Platform(ctx, method, platform, action, query, body);
        return app::shopapi::Reply{.body = std::move(a.body), .status = a.status, .error = std::move(a.error)};
      });
}

class ShopTranscription : public app::transcript::API {
 public:
  explicit ShopTranscription(std::shared_ptr<internal::shopauth::Service> shop) : shop_(std::move(shop)) {}

  kit::Result<std::string> TranscribeAudio(const kit::Context& ctx, std::string_view audio_url) override {
    return shop_->TranscribeAudio(ctx, audio_url);
  }

 private:
  const std::shared_ptr<internal::shopauth::Service> shop_;
};

}  // namespace cmd::server
