// Experiences: short notes of the user's lasting preferences, with a paged
// text search. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

struct Experience {
  std::string id;
  std::string title;
  std::string content;
  bool enabled = false;
  kit::Time created_at;
  kit::Time updated_at;
};

struct ExperienceListQuery {
  std::string query;  // blank: no text filter
  bool enabled_only = false;
  int limit = 0;   // 1 to 100
  int offset = 0;  // 0 or more
};

struct ExperienceListResult {
  std::vector<Experience> items;
  int64_t total = 0;
  int limit = 0;
  int offset = 0;
};

class ExperienceRepository {
 public:
  virtual ~ExperienceRepository() = default;
  virtual kit::Status Create(const kit::Context& ctx, const Experience& e) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<Experience> Get(const kit::Context& ctx, std::string_view id) = 0;
  // Most recently updated first.
  virtual kit::Result<std::vector<Experience>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<ExperienceListResult> Query(const kit::Context& ctx, const ExperienceListQuery& q) = 0;
  virtual kit::Status Update(const kit::Context& ctx, const Experience& e) = 0;
};

}  // namespace harness::persist
