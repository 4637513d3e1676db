/*
 * Turns a used database into the bytes of an empty one, and starts new databases from such bytes.
 * MakeImage reads the table names, deletes the rows, compacts the file, brings the log back into
 * it and closes the connection before it reads the file. WriteImageIfMissing takes such bytes and
 * leaves the final decision to the platform's file creation, since another process can make the
 * file after the first look.
 */
#include "internal/sqlite/image.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/platform/newfile.h"
#include "internal/platform/syserror.h"
#include "internal/sqlite/conn.h"

namespace internal::sqlite {

namespace {

// Looks at the entry itself, so a dangling link counts as present. So does a failure other than
// ENOENT: in doubt nothing is written.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// "name" as an SQL identifier.
std::string Quoted(const std::string& name) {
  // A quote inside the name is doubled: odd "name" becomes "odd ""name""".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool WriteImageIfMissing(const std::string& path, std::span<const unsigned char> image,
                         internal::platform::FolderSync folder) {
  if (image.empty() || !Missing(path) || !Missing(path + "-wal")) return false;
  // A database that another start made meanwhile stays as it is.
  return internal::platform::CreateNewFile(path, image, folder).outcome == internal::platform::NewFile::kMade;
}

kit::Result<std::string> MakeImage(const std::string& path) {
  auto fail = [&](std::string_view cause) { return kit::Failf("make image {}: {}", path, cause); };
  auto conn = Conn::Open(path, OpenOptions{.wal = true});
  if (!conn) return fail(conn.error().message());
  const kit::Context bg = kit::Context::Background();
  // Virtual tables are emptied through their module, which clears the
  // tables it keeps its own data in; those are left to it.
  std::vector<std::string> tables;
  {
    // The names are collected first and the query's scope ends before the deletes, as VACUUM fails
    // while another statement is active.
    auto rows = (*conn)->Query(
        bg, "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'virtual') ORDER BY name");
    if (!rows) return fail(rows.error().message());
    for (;;) {
      auto next = rows->Next();
      if (!next) return fail(next.error().message());
      if (!*next) break;
      tables.push_back(rows->row().Text(0));
    }
  }
  for (const auto& name : tables) {
    // sqlite_schema holds the table definitions and has to stay. sqlite_sequence is cleared so
    // that AUTOINCREMENT ids start at 1 again.
    if (name.rfind("sqlite_", 0) == 0 && name != "sqlite_sequence") continue;
    if (auto r = (*conn)->Exec(bg, "DELETE FROM " + Quoted(name)); !r) return fail(r.error().message());
  }
  // In WAL mode VACUUM writes its result to the log. The checkpoint must follow it, or the main
  // file read below would lack the compacted pages.
  for (const char* step : {"VACUUM", "PRAGMA wal_checkpoint(TRUNCATE)"}) {
    if (auto st = (*conn)->ExecScript(bg, step); !st) return fail(st.error().message());
  }
  if (auto st = (*conn)->Close(); !st) return fail(st.error().message());
  auto read = internal::platform::ReadFile(path);
  if (!read) return fail(read.error().message());
  std::string bytes = std::move(*read);
  // An SQLite file starts with a 100-byte header; its bytes 18 and 19 are the write and read
  // format versions, and 2 in both means WAL.
  if (bytes.size() < 100 || bytes[18] != 2 || bytes[19] != 2) return fail("not a database in WAL mode");
  return bytes;
}

}  // namespace internal::sqlite
