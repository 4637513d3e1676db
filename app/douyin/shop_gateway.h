// The account service's Service as the Douyin gateway's upstream: each call
// goes to its Douyin data gateway or hot list unchanged.
#pragma once

#include <memory>

#include "app/douyin/gateway.h"

namespace internal::shopauth {
class Service;
}

namespace app::douyin {

std::shared_ptr<NodeGateway> ShopGateway(std::shared_ptr<internal::shopauth::Service> shop);

}  // namespace app::douyin
