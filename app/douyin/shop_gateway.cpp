/*
 * Adapts the account service to the NodeGateway interface. ShopGateway wraps the shared service in
 * a private class that forwards calls, fixes the platform to "douyin" and hands replies back as
 * they come.
 */
#include "app/douyin/shop_gateway.h"

#include <utility>

#include "internal/shopauth/service.h"

namespace app::douyin {

namespace {

class shopGateway : public NodeGateway {
 public:
  explicit shopGateway(std::shared_ptr<internal::shopauth::Service> shop) : shop_(std::move(shop)) {}

  internal::shopapi::Reply Douyin(const kit::Context& ctx, std::string_view method, std::string_view action,
                                  const Query& query, std::string_view body) override {
    return shop_->Platform(ctx, method, "douyin", action, query, body);
  }
  internal::shopapi::Reply DouyinHot(const kit::Context& ctx) override { return shop_->DouyinHot(ctx); }

 private:
  std::shared_ptr<internal::shopauth::Service> shop_;
};

}  // namespace

std::shared_ptr<NodeGateway> ShopGateway(std::shared_ptr<internal::shopauth::Service> shop) {
  // No service gives no gateway; an adapter around null would dereference it on its first call.
  if (!shop) return nullptr;
  return std::make_shared<shopGateway>(std::move(shop));
}

}  // namespace app::douyin
