#include "internal/sqlite/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "internal/sqlite/conn.h"

namespace internal::sqlite {

namespace {

bool Missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool WriteAll(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

void SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// "name" as an SQL identifier.
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool WriteImageIfMissing(const std::string& path, std::span<const unsigned char> image) {
  if (image.empty() || !Missing(path) || !Missing(path + "-wal")) return false;
  std::string tmp = path + ".image-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = WriteAll(fd, image) && ::fdatasync(fd) == 0;
  ::close(fd);
  // A link never replaces: a database that another start made meanwhile
  // stays as it is.
  bool linked = written && ::link(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());
  if (!linked) return false;
  std::string dir = std::filesystem::path(path).parent_path().string();
  SyncFolder(dir.empty() ? "." : dir);
  return true;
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
    if (name.rfind("sqlite_", 0) == 0 && name != "sqlite_sequence") continue;
    if (auto r = (*conn)->Exec(bg, "DELETE FROM " + Quoted(name)); !r) return fail(r.error().message());
  }
  for (const char* step : {"VACUUM", "PRAGMA wal_checkpoint(TRUNCATE)"}) {
    if (auto st = (*conn)->ExecScript(bg, step); !st) return fail(st.error().message());
  }
  if (auto st = (*conn)->Close(); !st) return fail(st.error().message());
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return fail("read back failed");
  if (bytes.size() < 100 || bytes[18] != 2 || bytes[19] != 2) return fail("not a database in WAL mode");
  return bytes;
}

}  // namespace internal::sqlite
