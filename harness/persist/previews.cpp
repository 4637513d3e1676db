// sqlitePreviews: the catalogue of agent previews.
#include "harness/persist/previews.h"

#include "harness/persist/store.h"

namespace harness::persist {

namespace {

// Keeps one row for each pair of instance and path. Upsert writes it and stamps it from the clock,
// and List reads all rows back; the class holds no copy of the rows.
class sqlitePreviews final : public PreviewRepository {
 public:
  sqlitePreviews(std::shared_ptr<Conn> conn, std::shared_ptr<const kit::WallClock> clock)
      : conn_(std::move(conn)), clock_(std::move(clock)) {}

  // The three texts are trimmed before they are checked and stored, so " index.html " refreshes
  // the row of "index.html" and does not add another.
  kit::Status Upsert(const kit::Context& ctx, std::string_view instance_id_in, std::string_view path_in,
                     std::string_view title_in) override {
    std::string instance_id(kit::TrimSpace(instance_id_in));
    std::string path(kit::TrimSpace(path_in));
    std::string title(kit::TrimSpace(title_in));
    if (instance_id.empty()) return kit::Fail("preview instance_id is required");
    if (path.empty()) return kit::Fail("preview path is required");
    if (title.empty()) return kit::Fail("preview title is required");
    // Made on every call, since it is not known yet whether the row exists. On a conflict the new
    // id is dropped and the row keeps its old one.
    auto id = NewPersistID();
    if (!id) return kit::Fail(id.error());
    // Read once, so a new row has equal created_at and updated_at.
    std::string now = FormatTime(clock_->Now());
    // The conflict clause needs a unique index on exactly (instance_id, path); without one SQLite
    // rejects the statement. As a single statement it leaves no gap between looking for the row
    // and writing it.
    auto r = conn_->Exec(ctx,
                         "INSERT INTO preview_items (id, instance_id, path, title, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(instance_id, path) DO UPDATE SET "
                         "title = excluded.title, updated_at = excluded.updated_at",
                         {*id, instance_id, path, title, now, now});
    if (!r) return kit::Fail(Logged(r.error(), "upsert preview item instance={} path={}", instance_id, path));
    return {};
  }

  kit::Result<std::vector<PreviewItem>> List(const kit::Context& ctx) override {
    // Sorted by the time that updated_at stands for, not by its text. The id settles ties, so
    // equal times still give a repeatable order.
    auto rows = conn_->Query(ctx,
                             "SELECT id, instance_id, path, title, created_at, updated_at FROM preview_items ORDER BY " +
                                 TimeKeySQL("updated_at") + " DESC, id DESC");
    if (!rows) return kit::Fail(Logged(rows.error(), "list preview items"));
    std::vector<PreviewItem> out;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate preview items"));
      if (!*next) break;
      const Row& row = rows->row();
      // The two times start as zero and are set once both texts have parsed; a failure returns
      // before the item joins the list.
      PreviewItem item{row.Text(0), row.Text(1), row.Text(2), row.Text(3), {}, {}};
      std::string created = row.Text(4);
      std::string updated = row.Text(5);
      auto c = ParseTime(created);
      if (!c) return kit::Fail(Logged(c.error(), "parse preview created_at {}", kit::Quote(created)));
      auto u = ParseTime(updated);
      if (!u) return kit::Fail(Logged(u.error(), "parse preview updated_at {}", kit::Quote(updated)));
      item.created_at = *c;
      item.updated_at = *u;
      out.push_back(std::move(item));
    }
    return out;
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
};

}  // namespace

std::shared_ptr<PreviewRepository> NewSQLitePreviews(std::shared_ptr<Conn> conn,
std::shared_ptr<const kit::WallClock> clock) {
  // A null clock means the real one, so the class can use clock_ without a check.
  return std::make_shared<sqlitePreviews>(std::move(conn), clock ? std::move(clock) : kit::RealClock());
}

}  // namespace harness::persist
