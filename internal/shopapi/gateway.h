// The platform data gateway as its callers see it: one call per platform
// action, and the gateway's own Douyin hot list, answered with the reply
// body and HTTP status whatever the status (an error only when no reply
// came or it could not be read). The account service implements it; the
// platform tools, customer finding and the Douyin research hold it.
// Thread safety: a Gateway must accept calls from many threads at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace internal::shopapi {

// URL query parameters: keys to their values in order.
using Query = std::map<std::string, std::vector<std::string>>;

// One answer of the account service: the body, content type and status of
// the reply, and the error beside them. The status is the reply's when one
// came (also beside some errors), else 0.
struct Reply {
  std::string body;
  std::string content_type;
  int status = 0;
  std::optional<kit::Error> error;

  bool ok() const { return !error; }
  static Reply Failed(kit::Error err, int status = 0) {
    Reply r;
    r.status = status;
    r.error = std::move(err);
    return r;
  }
};

class Gateway {
 public:
  virtual ~Gateway();
  // method is "GET" or "POST"; body is empty for none.
  virtual Reply Platform(const kit::Context& ctx, std::string_view method, std::string_view platform,
                         std::string_view action, const Query& query, std::string_view body) const = 0;
  // The gateway's own Douyin hot list.
  virtual Reply DouyinHot(const kit::Context& ctx) const = 0;
};

}  // namespace internal::shopapi
