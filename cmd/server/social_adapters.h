// The account service as the transcript service meets it: its audio
// transcription as the transcript service's recognition. It only forwards
// and is safe from any thread, as the account service is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/transcript/service.h"
#include "internal/shopauth/service.h"

namespace cmd::server {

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
