/*
 * Runs the composed services inside the test process on a temp folder and checks what the two
 * content indexers make of real files. Each test writes documents, starts both indexers on threads
 * of their own and then sets the workspace folder. Indexing goes on in the background, so results
 * are polled with WaitUntil, through the search calls and by reading the SQLite index files
 * directly. Each test ends in a fixed order: cancel the indexers' context, join the threads, close
 * the raw databases, then run the closers.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/archive/catalog.h"
#include "app/archive/changes.h"
#include "app/archive/service.h"
#include "app/fts/service.h"
#include "app/knowledge/service.h"
#include "cmd/server/compose.h"
#include "cmd/server/composeconfig_test.h"
#include "internal/doctext/doctext.h"
#include "internal/doctext/testfixtures.h"
#include "kit/context.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"
#include "testing/wait/wait.h"

namespace cmd::server {
namespace {

using ::testing::wait::WaitUntil;

// Converts through iconv into a buffer of twice the input's bytes. That is always enough, since a
// GBK character takes at most two bytes and a UTF-8 character at least one.
std::string contentIndexToGBK(const std::string& utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* dst = out.data();
  size_t out_left = out.size();
  EXPECT_NE(::iconv(cd, &in, &in_left, &dst, &out_left), static_cast<size_t>(-1));
  ::iconv_close(cd);
  // iconv has lowered out_left by the bytes it wrote, so the difference is the real length. One
  // Chinese character of 3 UTF-8 bytes gets a 6-byte buffer, leaves 4 and is cut to 2.
  out.resize(out.size() - out_left);
  return out;
}

// The composed server indexes the files of the workspace folder and of the
// knowledge base: content search finds each document with its snippet, a
// blank file keeps its error, a rescan extracts nothing again and a move
// only gives the file its new folder.
TEST(ComposedContentIndexTest, FindsWorkspaceAndKnowledgeDocumentsByTheirText) {
  testing::fixtures::TempDir dir("compose-fts");
  dir.Mkdir("ws/docs");
  dir.Mkdir("ws/moved");
  internal::config::Config cfg = ComposeTestConfig(dir);
  Closers closers;
  Services s = Compose(cfg, closers);

  namespace fix = internal::doctext::testfix;
  fix::WriteDocx(dir.Path("ws/docs/memo.docx"), R"(<w:p><w:r><w:t>本季度合同审阅 notes</w:t></w:r></w:p>)");
  dir.Write("ws/docs/report.pdf", fix::MakePDF({fix::LatinLine("zephyr orchard report")}));
  std::string story;
  // Twelve repeats of 22 characters put 264 characters ahead of the sentence that is searched for,
  // so the match lies deep in the text and not at its start.
  for (int i = 0; i < 12; ++i) story += "春天的花园里开满了鲜花，孩子们在草地上奔跑。";
  story += "他收藏了一盒蝴蝶标本。";
  for (int i = 0; i < 12; ++i) story += "傍晚的风吹过湖面，远处传来钟声。";
  dir.Write("ws/story.txt", contentIndexToGBK(story));
  dir.Write("ws/blank.txt", "   \n\t\n      \n");

  // The indexers as the server runs them.
  auto [bg, cancel] = kit::WithCancel(kit::Context::Background());
  // Each status is written by its indexer thread and may be read only after that thread is joined.
  kit::Status library_end, knowledge_end;
  std::thread library([&, ctx = bg] { library_end = s.content_index->Run(ctx); });
  std::thread knowledge([&, ctx = bg] { knowledge_end = s.knowledge_index->Run(ctx); });

  // A context apart from the indexers' one, so that cancel() ends the indexers and not the calls
  // made here.
  kit::Context ctx = kit::Context::Background();
  auto view = s.archive->SetWorkspace(ctx, dir.Path("ws"));
  ASSERT_TRUE(view) << view.error().message();

  struct Want {
    std::string rel, query, snippet;
  };
  const Want wants[] = {
      {"docs/memo.docx", "合同审阅", "「合同审阅」"},
      {"docs/report.pdf", "orchard", "「orchard」"},
      {"story.txt", "蝴蝶标本", "「蝴蝶标本」"},
  };
  // Other hits of a query are passed over; the snippet is kept from the poll that first finds the
  // wanted path.
  for (const Want& w : wants) {
    std::string snippet;
    bool found = WaitUntil([&] {
      auto hits = app::archive::Catalog(s.archive).SearchContent(ctx, w.query, 10);
      if (!hits) return false;
      for (const auto& h : *hits) {
        if (h.Entry.RelPath == w.rel) {
          snippet = h.Snippet;
          return true;
        }
      }
      return false;
    });
    ASSERT_TRUE(found) << w.rel;
    EXPECT_NE(snippet.find(w.snippet), std::string::npos) << w.rel << ": " << snippet;
  }

  // The blank file: its error, no body, and no hit.
  testing::fixtures::RawDB db(cfg.AppFTSDBDSN);
  // Maps each relative path to its entry ID, which is the source_id of its rows in the index
  // database.
  std::map<std::string, std::string> ids;
  for (const char* rel : {"docs/memo.docx", "docs/report.pdf", "story.txt", "blank.txt"}) {
    auto e = s.archive->GetByPath(ctx, rel);
    ASSERT_TRUE(e) << rel << ": " << e.error().message();
    ids[rel] = e->ID;
  }
  std::string blank_err = "no extractable text in " + view->RootPath + "/blank.txt";
  // The wait also settles the blank file's row before it is recorded below for the comparison
  // after the rescan.
  ASSERT_TRUE(WaitUntil([&] {
    return db.Text("SELECT error FROM fts_documents WHERE source_id = ?", {ids["blank.txt"]}) == blank_err;
  }));
  EXPECT_EQ(db.Text("SELECT body FROM extracted_body WHERE source_id = ?", {ids["blank.txt"]}), "<no row>");

  // The knowledge base: an uploaded PDF is found by its words.
  std::istringstream upload(fix::MakePDF({fix::LatinLine("nebula handbook chapter")}));
  auto added = s.knowledge->AddFiles(ctx, "", {app::knowledge::Upload{"guide.pdf", &upload}});
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(added->size(), 1u);
  // The document counts as found once the query returns exactly one item and it carries the ID of
  // the upload.
  EXPECT_TRUE(WaitUntil([&] {
    auto found = s.knowledge->List(ctx, "", "nebula", "", "");
    return found && found->size() == 1 && found->at(0).ID == added->at(0).ID;
  }));

  // A rescan, then a move: the move's job runs after the rescan's, so once
  // the moved file has its new folder both are done.
  auto rowOf = [&](const std::string& id) {
    // Joins the columns that must survive a rescan and a move into one string. indexed_at is among
    // them, so a row stamped anew differs even if its text is the same. The folder is left out
    // because a move changes it. COALESCE is needed for the blank file: it has no body row, and
    // one NULL would turn the whole concatenation into NULL.
    return db.Text(
        "SELECT d.fingerprint || '|' || d.indexed_at || '|' || d.title || '|' || d.error || '|' || d.truncated || '|' "
        "|| COALESCE(b.body, '<none>') FROM fts_documents d LEFT JOIN extracted_body b "
        "ON b.source_kind = d.source_kind AND b.source_id = d.source_id WHERE d.source_id = ?",
        {id});
  };
  auto auxOf = [&](const std::string& id) {
    return db.Text("SELECT source_aux FROM fts_documents WHERE source_id = ?", {id});
  };
  // Taken before the scan and the move, as the state that both must leave alone.
  std::map<std::string, std::string> before, aux_before;
  for (const auto& [rel, id] : ids) {
    before[rel] = rowOf(id);
    aux_before[rel] = auxOf(id);
  }
  ASSERT_TRUE(s.archive->Scan(ctx));
  auto moved = app::archive::Changes(s.archive).Move(ctx, ids["docs/report.pdf"], "moved");
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_TRUE(WaitUntil([&] { return auxOf(ids["docs/report.pdf"]) == "moved"; }));
  // The moved file's row is compared too; just its folder is exempt.
  for (const auto& [rel, id] : ids) {
    EXPECT_EQ(rowOf(id), before[rel]) << rel;
    if (rel != "docs/report.pdf") {
      EXPECT_EQ(auxOf(id), aux_before[rel]) << rel;
    }
  }
  // Shows that the wait for "moved" saw a real change of folder.
  EXPECT_EQ(aux_before["docs/report.pdf"], "docs");

  cancel();
  library.join();
  knowledge.join();
  // Cancellation is the expected end: Run must return an error, and that error must be
  // ErrCanceled.
  EXPECT_TRUE(!library_end && library_end.error().Is(kit::ErrCanceled));
  EXPECT_TRUE(!knowledge_end && knowledge_end.error().Is(kit::ErrCanceled));
  db.Close();
  closers.RunAll();
}

// A hostile EPUB in the library, nested 300,000 elements deep, is marked
// with its error while every ordinary file beside and after it is found by
// its words; the server keeps the trigram index of both content indexes.
TEST(ComposedContentIndexTest, APoisonDocumentHoldsUpNoOtherFileOfTheLibrary) {
  namespace fix = internal::doctext::testfix;
  testing::fixtures::TempDir dir("compose-fts");
  dir.Mkdir("ws/docs");
  internal::config::Config cfg = ComposeTestConfig(dir);
  Closers closers;
  Services s = Compose(cfg, closers);
  fix::WriteEpubChapters(dir.Path("ws/a-poison.epub"),
                         {"<html><body>" + fix::Nested("<div>", "</div>", 300000, "buried") + "</body></html>"});
  // The markers run from marker00 to marker29, all of one length, so none is contained in another
  // and each query fits a single note.
  for (int i = 0; i < 30; ++i) dir.Write(fmt::format("ws/docs/n{:02}.md", i), fmt::format("plain note marker{:02}", i));
  fix::WriteDocx(dir.Path("ws/docs/memo.docx"), "<w:p><w:r><w:t>budget memo</w:t></w:r></w:p>");

  auto [bg, cancel] = kit::WithCancel(kit::Context::Background());
  kit::Status library_end, knowledge_end;
  std::thread library([&, ctx = bg] { library_end = s.content_index->Run(ctx); });
  std::thread knowledge([&, ctx = bg] { knowledge_end = s.knowledge_index->Run(ctx); });
  kit::Context ctx = kit::Context::Background();
  auto view = s.archive->SetWorkspace(ctx, dir.Path("ws"));
  ASSERT_TRUE(view) << view.error().message();

  // Stricter than a plain search: there must be exactly one hit, and it must be the given path.
  auto found = [&](const std::string& query, const std::string& rel) {
    return WaitUntil([&] {
      auto hits = app::archive::Catalog(s.archive).SearchContent(ctx, query, 10);
      return hits && hits->size() == 1 && hits->at(0).Entry.RelPath == rel;
    });
  };
  EXPECT_TRUE(found("marker29", "docs/n29.md"));
  EXPECT_TRUE(found("budget memo", "docs/memo.docx"));
  auto poison = s.archive->GetByPath(ctx, "a-poison.epub");
  ASSERT_TRUE(poison) << poison.error().message();
  testing::fixtures::RawDB db(cfg.AppFTSDBDSN);
  // The whole error text is compared, from the stored root path down to the chapter inside the
  // EPUB and the depth limit.
  std::string marked = fmt::format("extract {}/a-poison.epub: chapter OEBPS/ch1.xhtml: elements nest deeper than {}",
                                   view->RootPath, internal::doctext::kMaxTreeDepth);
  EXPECT_TRUE(WaitUntil(
      [&] { return db.Text("SELECT error FROM fts_documents WHERE source_id = ?", {poison->ID}) == marked; }));
  // A file saved afterwards is found as well.
  dir.Write("ws/later.txt", "written afterwards");
  // The file was written after the workspace was set, so a scan is asked for explicitly before
  // searching.
  ASSERT_TRUE(s.archive->Scan(ctx));
  EXPECT_TRUE(found("afterwards", "later.txt"));
  EXPECT_EQ(db.Count("SELECT count(*) FROM sqlite_master WHERE name = 'extracted_body_trigram'"), 1);
  testing::fixtures::RawDB knowledge_db(cfg.KnowledgeFTSDBDSN);
  EXPECT_EQ(knowledge_db.Count("SELECT count(*) FROM sqlite_master WHERE name = 'extracted_body_trigram'"), 1);

  // The threads use the services and the statuses by reference, so both are joined before anything
  // is closed.
  cancel();
  library.join();
  knowledge.join();
  db.Close();
  knowledge_db.Close();
  closers.RunAll();
}

}  // namespace
}  // namespace cmd::server
