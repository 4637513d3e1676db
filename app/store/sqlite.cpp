// Opening app.db with SQLite: its folder, the connection and its pragmas,
// then the migrations in their fixed order.
#include <filesystem>

#include "app/store/sqlite_support.h"
#include "app/store/store.h"
#include "internal/platform/disk.h"
#include "internal/platform/writefile.h"

namespace app::store {

kit::Result<std::shared_ptr<Store>> openSQLite(std::string_view dsn, const std::vector<Migration>& migrations,
                                               const OpenOptions& options) {
  std::string path(dsn);
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (auto st = internal::platform::MakeFolders(dir.string(), internal::platform::ProcessMode(0755)); !st) {
    return kit::Fail(Logged(st.error(), "mkdir appstore sqlite dir {}", dir.string()));
  }
  // One connection, the busy timeout of 5000 ms and WAL; the label gives the
  // errors their appstore words.
  auto conn = Conn::Open(path, internal::sqlite::OpenOptions{
                                   .busy_timeout_ms = 5000, .wal = true, .label = "appstore", .empty_image = options.empty_image});
  if (!conn) {
    kit::LogLine(conn.error().message());
    return kit::Fail(conn.error());
  }
  auto clock = options.clock ? options.clock : kit::RealClock();
  auto store = std::make_shared<Store>(*conn, clock);
  const kit::Time now = clock->Now();
  // The steps share one transaction, so a new app.db is synced to disk once
  // instead of once per statement. A failing step still keeps what the steps
  // before it made: what was written is committed before the handle closes.
  const kit::Context bg = kit::Context::Background();
  if (auto st = (*conn)->ExecScript(bg, "BEGIN"); !st) {
    (void)(*conn)->Close();
    return kit::Fail(Logged(st.error(), "begin appstore migration"));
  }
  for (const auto& m : migrations) {
    if (!m.run) continue;
    if (auto st = m.run(*conn, now); !st) {
      if (!(*conn)->ExecScript(bg, "COMMIT")) (void)(*conn)->ExecScript(bg, "ROLLBACK");
      (void)(*conn)->Close();
      return kit::Fail(st.error());
    }
  }
  if (auto st = (*conn)->ExecScript(bg, "COMMIT"); !st) {
    (void)(*conn)->ExecScript(bg, "ROLLBACK");
    (void)(*conn)->Close();
    return kit::Fail(Logged(st.error(), "commit appstore migration"));
  }
  return store;
}

}  // namespace app::store
