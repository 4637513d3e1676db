/*
 * Checks that a store opened from its prepared image ends up like one that ran its migrations.
 * Each store is opened and closed twice, on two fresh files, once without an image and once with
 * it. Both files are then read back over a plain connection into maps of schema texts and row
 * counts, and the maps must be equal.
 */
#include "cmd/schemaimage/images.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <span>
#include <string>

#include "app/fts/store.h"
#include "app/store/store.h"
#include "harness/persist/engine.h"
#include "internal/sqlite/conn.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::schemaimage {
namespace {

using internal::sqlite::Conn;
using internal::sqlite::Row;

// Every schema object with its text, and the rows of every table.
std::map<std::string, std::string> Contents(const std::string& path) {
  std::map<std::string, std::string> out;
  auto conn = Conn::Open(path);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return out;
  const kit::Context bg = kit::Context::Background();
  // Names are gathered first and counted after the block, when the schema query is finished.
  std::map<std::string, std::string> tables;
  {
    auto rows = (*conn)->Query(bg, "SELECT type, name, sql FROM sqlite_master");
    EXPECT_TRUE(rows);
    while (rows && *rows->Next()) {
      out[rows->row().Text(0) + " " + rows->row().Text(1)] = rows->row().Text(2);
      if (rows->row().Text(0) == "table") tables[rows->row().Text(1)] = "";
    }
  }
  for (auto& [name, unused] : tables) {
    auto st = (*conn)->QueryRow(bg, "SELECT count(*) FROM \"" + name + "\"", {}, [&](const Row& r) -> kit::Status {
      // Keeps the number of rows, not their values. The key cannot clash with a schema entry,
      // since those begin with table, index, view or trigger.
      out["rows " + name] = r.Text(0);
      return {};
    });
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_TRUE((*conn)->Close());
  return out;
}

TEST(ImagesTest, AStoreMadeFromItsImageEqualsOneMadeByItsMigrations) {
  testing::fixtures::TempDir dir("schemaimage");
  struct Store {
    const char* name;
    std::function<void(const std::string&, std::span<const unsigned char>)> open;
    std::span<const unsigned char> image;
  };
  // Both openings of agent.db are given this one key path.
  const std::string key = dir.Path("secret.key");
  Store stores[] = {
      {"app.db",
       [](const std::string& path, std::span<const unsigned char> image) {
         auto s = app::store::Open("sqlite", path, {.empty_image = image});
         // A failed ASSERT leaves only this lambda; the loop below still goes on to compare the
         // files.
         ASSERT_TRUE(s) << s.error().message();
         ASSERT_TRUE((*s)->Close());
       },
       AppDB()},
      {"agent.db",
       [&key](const std::string& path, std::span<const unsigned char> image) {
         auto s = harness::persist::Open("sqlite", path, {.secret_key_path = key, .empty_image = image});
         ASSERT_TRUE(s) << s.error().message();
         ASSERT_TRUE((*s)->Close());
       },
       AgentDB()},
      {"fts.db",
       [](const std::string& path, std::span<const unsigned char> image) {
         // The image is built from a store of kArchiveKind, so this also checks that one image
         // fits the other kind.
         auto s = app::fts::Store::OpenKind(path, app::fts::kKnowledgeKind, {.trigram = true, .empty_image = image});
         ASSERT_TRUE(s) << s.error().message();
         ASSERT_TRUE((*s)->Close());
       },
       FTS()},
  };
  for (const auto& s : stores) {
    SCOPED_TRACE(s.name);
    // An empty span is what the migrated store gets, so an empty image would compare two stores
    // made the same way.
    ASSERT_FALSE(s.image.empty());
    std::string made = dir.Path(std::string("made-") + s.name);
    std::string imaged = dir.Path(std::string("imaged-") + s.name);
    s.open(made, {});
    s.open(imaged, s.image);
    auto want = Contents(made);
    // Two empty maps would be equal too; this demands real content. One table alone gives two
    // entries, its schema and its row count.
    EXPECT_GT(want.size(), 4u);
    EXPECT_EQ(Contents(imaged), want);
  }
}

}  // namespace
}  // namespace cmd::schemaimage
