// sqliteWorkspaceTrash: where trashed workspace files came from.
#include "harness/persist/workspace_trash.h"

#include <algorithm>

#include "harness/persist/store.h"

namespace harness::persist {

namespace {

using internal::sqlite::ErrNoRows;

class sqliteWorkspaceTrash final : public WorkspaceTrashRepository {
 public:
  sqliteWorkspaceTrash(std::shared_ptr<Conn> conn, std::shared_ptr<const kit::WallClock> clock)
      : conn_(std::move(conn)), clock_(std::move(clock)) {}

  kit::Status Insert(const kit::Context& ctx, std::string_view instance_id_in, std::string_view workspace_in,
                     std::string_view original_in, std::string_view trash_in) override {
    // Trimmed copies are both checked and stored, so a value of nothing but white space counts as
    // missing. Separators in the two paths are kept as given; the caller must pass them with "/"
    // for Lookup to match them.
    std::string instance_id(kit::TrimSpace(instance_id_in));
    std::string workspace(kit::TrimSpace(workspace_in));
    std::string original(kit::TrimSpace(original_in));
    std::string trash(kit::TrimSpace(trash_in));
    if (instance_id.empty()) return kit::Fail("trash instance_id is required");
    if (workspace.empty()) return kit::Fail("trash workspace is required");
    if (original.empty()) return kit::Fail("trash original_path is required");
    if (trash.empty()) return kit::Fail("trash trash_path is required");
    // The id is made here and not returned to the caller, who learns it through Lookup and passes
    // it to Remove. If no id can be made, nothing is written.
    auto id = NewPersistID();
    if (!id) return kit::Fail(id.error());
    auto r = conn_->Exec(ctx,
                         "INSERT INTO workspace_trash (id, instance_id, workspace, original_path, trash_path, "
                         "deleted_at) VALUES (?, ?, ?, ?, ?, ?)",
                         {*id, instance_id, workspace, original, trash, FormatTime(clock_->Now())});
    if (!r) return kit::Fail(Logged(r.error(), "insert workspace trash instance={} path={}", instance_id, original));
    return {};
  }

  kit::Result<WorkspaceTrash> Lookup(const kit::Context& ctx, std::string_view workspace_in,
                                     std::string_view path_in) override {
    std::string workspace(kit::TrimSpace(workspace_in));
    std::string path(kit::TrimSpace(path_in));
    // Stored paths are compared as exact text, so docs\a.txt has to become docs/a.txt before the
    // query.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (workspace.empty()) return kit::Fail("trash workspace is required");
    if (path.empty()) return kit::Fail("trash path is required");
    WorkspaceTrash out;
    // Holds the stored time until the query is done, when it is parsed. The query binds path
    // twice, since it may name either the original place or the place in the trash; with equal
    // times, the greater id wins.
    std::string deleted;
    // Newest by instant: stored times drop trailing zeros, so their text
    // alone does not order deletions within one second.
    auto st = conn_->QueryRow(ctx,
                              "SELECT id, instance_id, workspace, original_path, trash_path, deleted_at "
                              "FROM workspace_trash WHERE workspace = ? AND (original_path = ? OR trash_path = ?) "
                              "ORDER BY " + TimeKeySQL("deleted_at") + " DESC, id DESC LIMIT 1",
                              {workspace, path, path}, [&](const Row& row) -> kit::Status {
                                // Indexes follow the SELECT's column order, so a change to one
                                // needs the same change in the other.
                                out.id = row.Text(0);
                                out.instance_id = row.Text(1);
                                out.workspace = row.Text(2);
                                out.original_path = row.Text(3);
                                out.trash_path = row.Text(4);
                                deleted = row.Text(5);
                                return {};
                              });
    if (!st) {
      kit::Error err = Logged(st.error(), "scan workspace trash");
      // A missing row gets its own message, naming the path after trimming and slash conversion;
      // other failures return the logged error. The test uses the error as QueryRow gave it, not
      // the result of Logged.
      if (st.error() == ErrNoRows) {
        kit::Log("lookup workspace trash {} {}: {}", workspace, path, err.message());
        return kit::Failf("trash entry not found for {}", path);
      }
      return kit::Fail(err);
    }
    // An unreadable time fails the lookup even though a row matched, so a returned entry has a
    // parsed deleted_at.
    auto t = ParseTime(deleted);
    if (!t) return kit::Fail(Logged(t.error(), "parse workspace trash deleted_at {}", kit::Quote(deleted)));
    out.deleted_at = *t;
    return out;
  }

  kit::Status Remove(const kit::Context& ctx, std::string_view id_in) override {
    std::string id(kit::TrimSpace(id_in));
    if (id.empty()) return kit::Fail("trash id is required");
    auto r = conn_->Exec(ctx, "DELETE FROM workspace_trash WHERE id = ?", {id});
    if (!r) return kit::Fail(Logged(r.error(), "delete workspace trash {}", id));
    // The delete statement itself succeeds when no row matches, so the change count is what
    // reveals an unknown id. Removing the same id twice therefore fails the second time, unlike
    // deleting a tool preference.
    if (r->changes == 0) return kit::Failf("trash entry not found: {}", id);
    return {};
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
};

}  // namespace

std::shared_ptr<WorkspaceTrashRepository> NewSQLiteWorkspaceTrash(std::shared_ptr<Conn> conn,
std::shared_ptr<const kit::WallClock> clock) {
  // A null clock falls back to the real one, so Insert can call clock_ without a check. The
  // condition is evaluated before the move, so testing and moving clock in one expression is well
  // defined. The connection has no such fallback and must not be null.
  return std::make_shared<sqliteWorkspaceTrash>(std::move(conn), clock ? std::move(clock) : kit::RealClock());
}

}  // namespace harness::persist
