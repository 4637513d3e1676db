// Rules: named instruction texts with unique names. Implementations are
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

struct Rule {
  std::string id;
  std::string name;  // unique
  std::string content;
  bool enabled = false;
  std::string source;  // "app" or "system"
  kit::Time created_at;
  kit::Time updated_at;
};

class RuleRepository {
 public:
  virtual ~RuleRepository() = default;
  // Most recently updated first.
  virtual kit::Result<std::vector<Rule>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<Rule> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status Create(const kit::Context& ctx, const Rule& r) = 0;
  // Creates every row in one transaction, as Create would each: all of them
  // or, on the first failure, none. failed_row, when given, is set to the
  // index of the row whose insert failed, or to the number of rows when the
  // transaction itself failed.
  virtual kit::Status CreateAll(const kit::Context& ctx, const std::vector<Rule>& rules,
                                size_t* failed_row = nullptr) = 0;
  virtual kit::Status Update(const kit::Context& ctx, const Rule& r) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
};

}  // namespace harness::persist
