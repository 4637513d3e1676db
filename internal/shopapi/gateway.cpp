#include "app/shopapi/gateway.h"

namespace app::shopapi {

Gateway::~Gateway() = default;

Reply CallFunc::Call(const kit::Context& ctx, std::string_view method, std::string_view platform,
                     std::string_view action, const Query& query, std::string_view body) {
  if (!f_) return Reply{.error = kit::Error("shop gateway is not configured")};
  return f_(ctx, method, platform, action, query, body);
}

}  // namespace app::shopapi
