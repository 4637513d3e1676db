// shopPresetSource: the account service's hosted model catalogue as the
// preset source of the model settings. Each call asks the service afresh
// (the catalogue, and when logged in the key list and the reveal). Safe from
// any thread, as the account service is.
#pragma once

#include <memory>
#include <utility>

#include "harness/settings/preset.h"
#include "internal/shopauth/service.h"

namespace cmd::server {

class ShopPresetSource : public harness::settings::PresetSource {
 public:
  explicit ShopPresetSource(std::shared_ptr<internal::shopauth::Service> shop) : shop_(std::move(shop)) {}

  kit::Result<harness::settings::PresetCatalog> Catalog(const kit::Context& ctx) override {
    auto got = shop_->ModelCatalog(ctx);
    if (!got) return kit::Fail(got.error());
    harness::settings::PresetCatalog out;
    out.APIKey = std::move(got->APIKey);
    out.BaseURL = std::move(got->BaseURL);
    for (auto& m : got->Models) {
      out.Models.push_back({std::move(m.Name), std::move(m.OpenAIModel), std::move(m.ChatMode), m.ContextWindow});
    }
    return out;
  }

 private:
  std::shared_ptr<internal::shopauth::Service> shop_;
};

}  // namespace cmd::server
