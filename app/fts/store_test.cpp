/*
 * Tests the store against real SQLite files in temporary folders, mostly writing through the store
 * and reading back either through it or through a second raw connection to the same file. The raw
 * connection shows what the store's own methods don't, such as table layout, leftover rows and
 * rows of another kind. The trigram test runs a plain and an indexed store side by side and
 * compares their answers after each round of changes.
 */
#include "app/fts/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/sqlite/conn.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace app::fts {
namespace {

using testing::fixtures::RawDB;
using testing::fixtures::TempDir;

kit::Context Bg() { return kit::Context::Background(); }

// The defaults describe a successful extraction at the top level: no parent and no error, so the
// text is stored. The fingerprint is the same for each document, since these tests never compare
// two.
IndexedDocument Doc(std::string id, std::string aux = "", std::string error = "") {
  return IndexedDocument{kArchiveKind, std::move(id), std::move(aux), "t.txt", "1:2025-03-01T08:15:30.5Z", false,
                         kit::Time{}, std::move(error)};
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Ids come back sorted, so callers check which sources match and not their order. A failed search
// is recorded as a test failure and gives an empty list.
std::vector<std::string> HitIDs(const kit::Result<std::vector<Hit>>& hits) {
  EXPECT_TRUE(hits) << hits.error().message();
  std::vector<std::string> ids;
  if (hits) {
    for (const auto& h : *hits) ids.push_back(h.SourceID);
  }
  return Sorted(ids);
}

TEST(FtsStoreTest, OpenMakesTheFolderAndTheTwoTables) {
  TempDir dir("fts");
  // Neither "a" nor "b" exists yet, so opening has to make both.
  std::string dsn = dir.Path("a/b/app_fts.db");
  auto store = Store::Open(dsn);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->kind(), "archive_entry");
  RawDB raw(dsn);
  // Ordering by rowid gives the order of creation. The exact list also shows that the default
  // options leave no trigram tables behind.
  EXPECT_EQ(raw.Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"fts_documents", "extracted_body"}));
  // Each string joins name, type, NOT NULL flag, default and place in the primary key. "source_id
  // TEXT 1 - 2" is a required column without default, second in the key; '' is the default as SQL
  // text.
  EXPECT_EQ(raw.Column("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, '-') || ' ' || pk "
                       "FROM pragma_table_info('fts_documents')"),
            (std::vector<std::string>{"source_kind TEXT 1 - 1", "source_id TEXT 1 - 2", "source_aux TEXT 1 '' 0",
                                      "title TEXT 1 '' 0", "fingerprint TEXT 1 - 0", "truncated INTEGER 1 0 0",
                                      "indexed_at TEXT 1 - 0", "error TEXT 1 '' 0"}));
  // WAL mode is recorded in the database file, so this second connection sees what the store set.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");

  EXPECT_EQ(Store::OpenKind(dsn, "  ").error().message(), "fts source kind is required");
  EXPECT_EQ(Store::OpenKind(" ", "x").error().message(), "fts database DSN is required");
  // The blanks around the kind are trimmed before it is stored.
  auto k = Store::OpenKind(dir.Path("k.db"), " knowledge_node ");
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)->kind(), "knowledge_node");
}

TEST(FtsStoreTest, AFailedMigrationLeavesTheFileAsItWas) {
  TempDir dir("fts");
  std::string dsn = dir.Path("app_fts.db");
  {
    // An index holding the second table's name makes its creation fail.
    RawDB raw(dsn);
    // The table exists so that the index has something to stand on. SQLite keeps tables and
    // indexes in one namespace, and IF NOT EXISTS does not excuse a table name that an index
    // holds.
    raw.Exec("CREATE TABLE other (a TEXT)");
    raw.Exec("CREATE INDEX extracted_body ON other (a)");
  }
  auto failed = Store::OpenKind(dsn, kArchiveKind, {.trigram = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("migrate fts: ", 0), 0u) << failed.error().message();
  RawDB raw(dsn);
  // fts_documents is created before the failing statement, so its absence shows that the
  // transaction was undone.
  EXPECT_EQ(raw.Column("SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"extracted_body", "other"}));
}

TEST(FtsStoreTest, SearchMatchesLiterallyAndIgnoresOnlyASCIICase) {
  TempDir dir("fts");
  auto store = *Store::Open(dir.Path("fts.db"));
  // Several bodies come in pairs that a wrong match would confuse: an unescaped "%" in "50%" would
  // also find "num", and an unescaped "_" in "a_b" would also find "plain".
  const std::pair<std::string, std::string> bodies[] = {
      {"pct", "a rise of 50% this year"}, {"num", "a rise of 500 units"},   {"under", "call a_b now"},
      {"plain", "call axb now"},          {"slash", "path C:\\temp\\x"},    {"abc", "lower abc here"},
      {"e-acute", "café au lait"},        {"E-acute", "CAFÉ AU LAIT"},      {"cjk", "本季度合同条款已更新"},
  };
  for (const auto& [id, body] : bodies) ASSERT_TRUE(store->UpsertIndexed(Bg(), body, Doc(id)));

  // "ABC" finds "abc" because LIKE folds ASCII letters. "CAFÉ" does not find "café", because É and
  // é are outside ASCII and must match exactly.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"50%", {"pct"}},       {"a_b", {"under"}},        {"\\temp", {"slash"}},
      {"ABC", {"abc"}},       {"café", {"e-acute"}},     {"CAFÉ", {"E-acute"}},
      {"合同", {"cjk"}},      {"nothing here", {}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(HitIDs(store->Search(Bg(), query, 80)), want) << query;

  auto hits = store->Search(Bg(), "合同", 80);
  ASSERT_TRUE(hits);
  // The text is short enough to fit whole, so there is no ellipsis at either end.
  EXPECT_EQ(hits->at(0).Snippet, "本季度「合同」条款已更新");
  // More than two bodies hold an "a", so the limit is what stops at 2.
  auto limited = store->Search(Bg(), "a", 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
}

TEST(FtsStoreTest, SnippetFramesTheMatchWithTwentyFourCharactersEachSide) {
  TempDir dir("fts");
  auto store = *Store::Open(dir.Path("fts.db"));
  std::string body;
  // Positions 50 to 54 hold WXYZQ and the rest cycles through a to t, so the query can match at
  // one place only.
  for (int i = 0; i < 100; ++i) body += (i >= 50 && i < 55) ? "WXYZQ"[i - 50] : static_cast<char>('a' + i % 20);
  ASSERT_TRUE(store->UpsertIndexed(Bg(), body, Doc("d")));
  auto hits = store->Search(Bg(), "wxyzq", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // The match starts at 50 and ends before 55, so 24 characters each side are positions 26 to 49
  // and 55 to 78. Text is cut off at both ends, hence both ellipses. The frame shows the body's
  // capitals, not the query's small letters.
  EXPECT_EQ(hits->at(0).Snippet, "…" + body.substr(26, 24) + "「WXYZQ」" + body.substr(55, 24) + "…");
}

TEST(FtsStoreTest, RowsOfOneSourceChangeTogether) {
  TempDir dir("fts");
  std::string dsn = dir.Path("fts.db");
  auto store = *Store::Open(dsn);
  RawDB raw(dsn);
  ASSERT_TRUE(store->UpsertIndexed(Bg(), "top text", Doc("top", "")));
  ASSERT_TRUE(store->UpsertIndexed(Bg(), "nested text", Doc("nested", "docs")));
  ASSERT_TRUE(store->UpsertIndexed(Bg(), "deep text", Doc("deep", "docs/x")));

  auto fp = store->FingerprintOf(Bg(), "nested");
  ASSERT_TRUE(fp);
  EXPECT_TRUE(fp->Found);
  EXPECT_EQ(fp->Fingerprint, "1:2025-03-01T08:15:30.5Z");
  EXPECT_EQ(fp->Aux, "docs");
  EXPECT_FALSE(store->FingerprintOf(Bg(), "none")->Found);

  EXPECT_EQ(Sorted(*store->ListArchiveIDs(Bg(), std::nullopt)), (std::vector<std::string>{"deep", "nested", "top"}));
  // An empty parent is a filter of its own and picks the top-level source, where nullopt above
  // listed all three.
  EXPECT_EQ(*store->ListArchiveIDs(Bg(), std::string()), std::vector<std::string>{"top"});
  // "deep" has the parent "docs/x" and is left out, since parents are compared whole.
  EXPECT_EQ(*store->ListArchiveIDs(Bg(), std::string("docs")), std::vector<std::string>{"nested"});

  // The parent moves in the document row only.
  ASSERT_TRUE(store->UpdateArchiveAux(Bg(), "nested", "moved"));
  EXPECT_EQ(raw.Text("SELECT source_aux FROM fts_documents WHERE source_id = 'nested'"), "moved");
  EXPECT_EQ(raw.Text("SELECT source_aux FROM extracted_body WHERE source_id = 'nested'"), "docs");
  // An id that was never stored is no error.
  ASSERT_TRUE(store->UpdateArchiveAux(Bg(), "missing", "x"));

  // An extraction error drops the text written earlier.
  ASSERT_TRUE(store->UpsertIndexed(Bg(), "", Doc("top", "", "extract /w/top: broken")));
  EXPECT_TRUE(HitIDs(store->Search(Bg(), "top text", 10)).empty());
  EXPECT_EQ(raw.Text("SELECT error FROM fts_documents WHERE source_id = 'top'"), "extract /w/top: broken");
  EXPECT_EQ(raw.Count("SELECT count(*) FROM extracted_body WHERE source_id = 'top'"), 0);

  ASSERT_TRUE(store->DeleteIDs(Bg(), {}));
  ASSERT_TRUE(store->DeleteIDs(Bg(), {"nested", "unknown"}));
  // Of three documents "nested" is gone, and "top" keeps its row with the error. Of the bodies
  // only "deep" is left, as "top" had already lost its text.
  EXPECT_EQ(raw.Count("SELECT count(*) FROM fts_documents"), 2);
  EXPECT_EQ(raw.Count("SELECT count(*) FROM extracted_body"), 1);

  // Another kind in the same file is left alone.
  raw.Exec("INSERT INTO extracted_body (source_kind, source_id, body) VALUES ('other', 'o', 'x')");
  ASSERT_TRUE(store->DeleteKind(Bg()));
  EXPECT_EQ(raw.Count("SELECT count(*) FROM fts_documents"), 0);
  EXPECT_EQ(raw.Count("SELECT count(*) FROM extracted_body"), 1);
}

// The trigram index only narrows down the rows LIKE tests: every query
// gives the same hits, in the same order, with and without it, also after
// writes, deletions and a time without the index.
TEST(FtsStoreTest, TrigramPrefilterGivesTheSameResults) {
  TempDir dir("fts");
  auto plain = *Store::Open(dir.Path("plain.db"));
  auto tri = *Store::OpenKind(dir.Path("tri.db"), kArchiveKind, {.trigram = true});
  // The texts cover what could set the two search paths apart: ASCII case, accented capitals,
  // Chinese text, LIKE wildcards, a backslash and a body too short for a trigram.
  const std::pair<std::string, std::string> bodies[] = {
      {"r1", "The ROADMAP for 2025"},     {"r2", "our roadmap, revised"},     {"r3", "road map apart"},
      {"e1", "Élan vital"},               {"e2", "élan vital"},               {"c1", "产品路线图已经发布"},
      {"c2", "产品路线规划"},             {"c3", "合同条款"},                 {"p1", "a rise of 50% this year"},
      {"p2", "a rise of 500 units"},      {"u1", "call a_b now"},             {"u2", "call axb now"},
      {"s1", "path C:\\temp\\x"},       {"z1", "ab"},
  };
  // One by one into the plain store, in one batch (each id twice, the
  // later text replacing the earlier) into the indexed one.
  std::vector<IndexedText> batch;
  // Each earlier text starts with "stale", so the query "stale" below would find something if a
  // replaced body stayed in the table.
  for (const auto& [id, body] : bodies) {
    ASSERT_TRUE(plain->UpsertIndexed(Bg(), body, Doc(id)));
    batch.push_back(IndexedText{"stale " + body, Doc(id)});
  }
  for (const auto& [id, body] : bodies) batch.push_back(IndexedText{body, Doc(id)});
  ASSERT_TRUE(tri->UpsertIndexedMany(Bg(), batch));
  // "合同", "ab", "ap", "图", "路线" and "x" are too short for the index, and "50%", "a_b" and "\temp"
  // hold characters it is not used for. These go through the plain scan in both stores; the others
  // use the index in tri.
  const std::string queries[] = {"roadmap", "ROADMAP", "Roadmap", "élan", "Élan", "ÉLAN", "产品路线图", "产品路线",
                                 "合同",    "50%",     "a_b",     "\\temp", "ab",  "nothing at all", "ap", "ad m",
                                 "stale", "路线", "图", "x"};
  // The stores are captured by reference, so after tri is reopened this compares the new one. An
  // ASSERT in here leaves the lambda only, and the test goes on.
  auto compare = [&](std::string_view when) {
    for (const auto& q : queries) {
      // Limit 1 shows that both paths agree on which row comes first; 80 is more than there are
      // rows and compares the full lists.
      for (int64_t limit : {1, 80}) {
        auto a = plain->Search(Bg(), q, limit);
        auto b = tri->Search(Bg(), q, limit);
        ASSERT_TRUE(a && b) << q;
        ASSERT_EQ(a->size(), b->size()) << when << " " << q;
        for (size_t i = 0; i < a->size(); ++i) {
          EXPECT_EQ((*a)[i].SourceID, (*b)[i].SourceID) << when << " " << q;
          EXPECT_EQ((*a)[i].Snippet, (*b)[i].Snippet) << when << " " << q;
        }
      }
    }
  };
  compare("after writes");
  // Comparing two stores would not notice an error common to both, so two answers are also checked
  // outright. "road map apart" has a space within the word and does not match.
  EXPECT_EQ(HitIDs(tri->Search(Bg(), "roadmap", 80)), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(HitIDs(tri->Search(Bg(), "Élan", 80)), std::vector<std::string>{"e1"});

  // The same three changes in both stores: a text lost to an extraction error, a new source and a
  // deletion. Each has to reach the index in tri.
  for (auto* s : {&plain, &tri}) {
    ASSERT_TRUE((*s)->UpsertIndexed(Bg(), "", Doc("r1", "", "extract: broken")));
    ASSERT_TRUE((*s)->UpsertIndexed(Bg(), "new roadmap text", Doc("n1")));
    ASSERT_TRUE((*s)->DeleteIDs(Bg(), {"c1"}));
  }
  compare("after changes");

  // Written to without the index, then opened with it again: rebuilt.
  ASSERT_TRUE(tri->Close());
  // Opening without the option drops the index, so "l1" is written with none to record it. Plain
  // gets the same text to stay comparable.
  auto without = *Store::Open(dir.Path("tri.db"));
  ASSERT_TRUE(without->UpsertIndexed(Bg(), "late roadmap entry", Doc("l1")));
  ASSERT_TRUE(plain->UpsertIndexed(Bg(), "late roadmap entry", Doc("l1")));
  ASSERT_TRUE(without->Close());
  // The index is missing now, so opening builds it from the stored bodies, "l1" among them.
  tri = *Store::OpenKind(dir.Path("tri.db"), kArchiveKind, {.trigram = true});
  compare("after a rebuild");
  ASSERT_TRUE(tri->DeleteKind(Bg()));
  EXPECT_TRUE(tri->Search(Bg(), "roadmap", 80)->empty());
}

TEST(FtsStoreTest, CallsAfterCloseAnswerDatabaseIsClosed) {
  TempDir dir("fts");
  auto store = *Store::Open(dir.Path("fts.db"));
  testing::fixtures::LogCapture log;
  ASSERT_TRUE(store->Close());
  auto fp = store->FingerprintOf(Bg(), "x");
  ASSERT_FALSE(fp);
  EXPECT_TRUE(fp.error().Is(internal::sqlite::ErrClosed)) << fp.error().message();
  // The store's prefix is added in front while the error can still be recognised as ErrClosed, as
  // checked above.
  EXPECT_EQ(fp.error().message(), "get fts fingerprint x: database is closed");
  EXPECT_TRUE(log.Has("get fts fingerprint x: database is closed"));
  EXPECT_FALSE(store->Search(Bg(), "x", 1));
  // Fails when the transaction is begun, before a deletion is tried.
  EXPECT_FALSE(store->DeleteKind(Bg()));
}

}  // namespace
}  // namespace app::fts
