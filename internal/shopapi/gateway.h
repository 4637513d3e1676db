// The platform data gateway as its callers see it: one call per platform
// action, answered with the reply body and HTTP status whatever the status
// (an error only when no reply came or it could not be read). The platform
// tools and customer finding hold a Gateway; the composition binds the
// account service's platform call into a CallFunc. Thread safety: a Gateway
// must accept calls from many threads at once; CallFunc is immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace app::shopapi {

// URL query parameters: keys to their values in order.
using Query = std::map<std::string, std::vector<std::string>>;

// What a call gives: the body and status of the reply, and the error beside
// them. The status is the reply's when one came (also beside some errors),
// else 0.
struct Reply {
  std::string body;
  int64_t status = 0;
  std::optional<kit::Error> error;

  bool ok() const { return !error; }
};

class Gateway {
 public:
  virtual ~Gateway();
  // method is "GET" or "POST"; body is empty for none.
  virtual Reply Call(const kit::Context& ctx, std::string_view method, std::string_view platform,
                     std::string_view action, const Query& query, std::string_view body) = 0;
};

// A function with the signature of Call, as a Gateway: Call passes its
// arguments through and returns what the function gives, unchanged.
class CallFunc final : public Gateway {
 public:
  using Func = std::function<Reply(const kit::Context& ctx, std::string_view method, std::string_view platform,
                                   std::string_view action, const Query& query, std::string_view body)>;

  explicit CallFunc(Func f) : f_(std::move(f)) {}

  Reply Call(const kit::Context& ctx, std::string_view method, std::string_view platform, std::string_view action,
             const Query& query, std::string_view body) override;

 private:
  const Func f_;
};

}  // namespace app::shopapi
