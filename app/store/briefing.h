// The storage of daily briefings in app.db: at most one briefing per day,
// each with its ordered lines. The day is opaque text to the store (the
// briefing service passes YYYY-MM-DD); callers supply every id and time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

extern const kit::Error ErrBriefingNotFound;  // "briefing not found"
extern const kit::Error ErrBriefingExists;    // "briefing for this day already exists"

struct BriefingItem {
  std::string ID;
  std::string BriefingID;  // filled on reading; writes use the briefing's id
  std::string Body;
  int64_t SortOrder = 0;
  kit::Time CreatedAt;
};

struct Briefing {
  std::string ID;
  std::string Day;
  kit::Time GeneratedAt;
  std::vector<BriefingItem> Items;  // by sort order, then id; always a list on reading
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

class BriefingRepository {
 public:
  virtual ~BriefingRepository() = default;

  // The row and its items in one transaction; a taken day is ErrBriefingExists.
  virtual kit::Status Create(const kit::Context& ctx, const Briefing& b) = 0;
  virtual kit::Status DeleteByDay(const kit::Context& ctx, std::string_view day) = 0;
  virtual kit::Result<Briefing> GetByDay(const kit::Context& ctx, std::string_view day) = 0;
  // The greatest day (ties: later generation, then greater id).
  virtual kit::Result<Briefing> Latest(const kit::Context& ctx) = 0;
  // Newest day first.
  virtual kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx) = 0;
  // Upsert by day: a stored day keeps its id, day and creation time, takes
  // the record's generation and update times, and its items are swapped.
  virtual kit::Status Replace(const kit::Context& ctx, const Briefing& b) = 0;
};

std::shared_ptr<BriefingRepository> NewSQLiteBriefings(std::shared_ptr<internal::sqlite::Conn> db);

}  // namespace app::store
