/*
 * Runs the index service over a real store file and checks what lands in it by reading the
 * database directly. Most tests use a fixture that feeds texts from an in-memory source and keeps
 * Run going on its own thread; the last two index real files through the folder source. A test
 * sets its texts and read hooks first, queues a job, then waits for the rows, since Upsert and
 * Reconcile only queue. Cancelling the context is what ends Run, so it comes before the join, and
 * the store is closed after that.
 */
#include "app/fts/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/archive/service.h"
#include "internal/doctext/doctext.h"
#include "internal/doctext/testfixtures.h"
#include "kit/path.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"
#include "testing/wait/wait.h"

namespace app::fts {
namespace {

using testing::fixtures::RawDB;
using testing::fixtures::TempDir;

// A source whose texts are set by the test; it counts its reads.
class FakeSource : public Source {
 public:
  // The real size and extension test is kept although the texts are fake, so tool.exe and a file
  // of size 0 are passed over here as they would be on disk.
  bool ShouldPreRead(std::string_view name, int64_t size) const override {
    return app::archive::ShouldPreRead(name, size);
  }
  kit::Result<std::string> FileText(const kit::Context& ctx, const std::string& root, const std::string& rel,
                                    const std::string& path) const override {
    // The hook is copied under the lock and called after it is released. A hook may block on a
    // gate, and holding mu_ meanwhile would stall the other extractors as well as Set and Order on
    // the test's thread.
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      // Counted before the hook and the lookup, so a read that is held or that fails is counted
      // too.
      reads_[rel]++;
      order_.push_back(rel);
      hook = on_read_;
    }
    if (hook) hook(rel);
    std::lock_guard lock(mu_);
    auto it = texts_.find(rel);
    // The service stores this error with the document's row; it does not fail the job.
    if (it == texts_.end()) return kit::Failf("read {}: no such file", path);
    return it->second;
  }
  void Set(const std::string& rel, std::string text) {
    std::lock_guard lock(mu_);
    texts_[rel] = std::move(text);
  }
  int Reads(const std::string& rel) const {
    std::lock_guard lock(mu_);
    auto it = reads_.find(rel);
    return it == reads_.end() ? 0 : it->second;
  }
  // The files read so far, in the order their reads began.
  std::vector<std::string> Order() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  // Called with the file's rel at the start of each read, outside the lock.
  void OnRead(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    on_read_ = std::move(hook);
  }

 private:
  // Mutable, like the two read records, because FileText is const and yet records each read.
  // Several extraction threads call it at once.
  mutable std::mutex mu_;  // guards every member
  std::map<std::string, std::string> texts_;
  mutable std::map<std::string, int> reads_;
  mutable std::vector<std::string> order_;
  std::function<void(const std::string&)> on_read_;
};

using ::testing::wait::WaitUntil;

// A failed search gives an empty list, so a polling WaitUntil simply tries again.
std::vector<std::string> FoundIDs(const kit::Result<std::vector<Hit>>& hits) {
  std::vector<std::string> ids;
  if (hits) {
    for (const auto& h : *hits) ids.push_back(h.SourceID);
  }
  return ids;
}

// At(1740816930, 500000000) is 2025-03-01T08:15:30.5Z, the time the fingerprint check below
// expects.
kit::Time At(int64_t unix_sec, int32_t nsec = 0) {
  return kit::Time::FromInstant(kit::Time::Nanos(std::chrono::seconds(unix_sec) + std::chrono::nanoseconds(nsec)), 0);
}

// The title is the last part of rel. rel is copied, not moved, because BaseName still reads it
// later in the same initializer. With the default time, two calls for one id differ in fingerprint
// only if their sizes differ.
File F(std::string id, std::string rel, std::string parent, int64_t size, kit::Time mod = At(1740816930, 500000000)) {
  return File{std::move(id), rel, std::move(parent), kit::BaseName(rel), size, mod};
}

class FtsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = dir_.Path("app_fts.db");
    store_ = *Store::Open(dsn_);
    source_ = std::make_shared<FakeSource>();
    svc_ = *Service::New(store_, source_);
    raw_.SetDSN(dsn_);
    // The pair is copied into members because the runner thread, the tests and TearDown all use it
    // after SetUp has returned.
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Started last, since the thread uses svc_ and ctx_ at once. run_result_ is written by this
    // thread and may be read only after the join.
    runner_ = std::thread([this] { run_result_ = svc_->Run(ctx_); });
  }
  void TearDown() override {
    // Run returns only when its context ends, so a join without this would wait forever.
    cancel_();
    runner_.join();
    (void)svc_->Close();
  }

  // Waits until every job queued so far has run: a marker upsert behind
  // them has been stored.
  void Drain() {
    // A fresh number gives each marker an id with no stored fingerprint, so it is always
    // extracted. This works only behind jobs of at most kBatch files: a larger job serves small
    // ones between its batches, and the marker would overtake it.
    std::string id = "marker-" + std::to_string(++markers_);
    source_->Set(id + ".txt", "marker");
    svc_->Upsert(dir_.path(), {F(id, id + ".txt", "", 6)});
    // On a timeout this assertion leaves Drain only; the calling test goes on.
    ASSERT_TRUE(WaitUntil([&] {
      return raw_.Count("SELECT count(*) FROM fts_documents WHERE source_id = ?", {id}) == 1;
    }));
    // Remove acts on the store at once, so the marker is gone from the row counts that follow a
    // Drain.
    svc_->Remove({id});
  }

  // Declared first and so destroyed last, after the store and the raw connection that use files in
  // it.
  TempDir dir_{"fts-service"};
  std::string dsn_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<Service> svc_;
  RawDB raw_;
  kit::Context ctx_;
  kit::CancelFunc cancel_;
  std::thread runner_;
  kit::Status run_result_;
  int markers_ = 0;
};

TEST_F(FtsServiceTest, IndexesNewFilesAndOnlyRefreshesTheParentOfUnchangedOnes) {
  source_->Set("docs/a.md", "  alpha text about 合同  \n");
  source_->Set("blank.txt", " \n\t ");
  source_->Set("b.pdf", "beta");
  // The sizes are only what the caller declares; nothing compares them with the texts. They feed
  // the pre-read test and the fingerprint.
  svc_->Upsert(dir_.path(), {F("a", "docs/a.md", "docs", 2048), F("blank", "blank.txt", "", 150),
                                    F("b", "b.pdf", "", 10), F("", "x.md", "", 1), F("bin", "tool.exe", "", 9),
                                    F("zero", "zero.md", "", 0)});
  Drain();

  EXPECT_EQ(raw_.Text("SELECT fingerprint FROM fts_documents WHERE source_id = 'a'"), "2048:2025-03-01T08:15:30.5Z");
  EXPECT_EQ(raw_.Text("SELECT body FROM extracted_body WHERE source_id = 'a'"), "alpha text about 合同");
  // A failed extraction still stores a row with its fingerprint, which is why blank.txt is not
  // read a second time below.
  EXPECT_EQ(raw_.Text("SELECT error FROM fts_documents WHERE source_id = 'blank'"),
            "no extractable text in " + dir_.Path("blank.txt"));
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM extracted_body WHERE source_id = 'blank'"), 0);
  // Passed over: no id, not a pre-read extension, empty.
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM fts_documents WHERE source_id IN ('', 'bin', 'zero')"), 0);

  // The query is trimmed before it reaches the store, and a limit of 0 becomes 80.
  auto hits = svc_->Search(kit::Context::Background(), " 合同 ", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->at(0).SourceID, "a");
  EXPECT_EQ(hits->at(0).Snippet, "alpha text about 「合同」");

  // Unchanged files are not read again; a move changes only the parent.
  std::string indexed_at = raw_.Text("SELECT indexed_at FROM fts_documents WHERE source_id = 'a'");
  // Same id, size and time, so the fingerprint matches and only the parent differs, docs against
  // moved. No text is set for moved/a.md yet, so a read would replace the good row with an error.
  svc_->Reconcile(dir_.path(), {F("a", "moved/a.md", "moved", 2048), F("blank", "blank.txt", "", 150),
                                       F("b", "b.pdf", "", 10)},
                         std::nullopt);
  Drain();
  EXPECT_EQ(source_->Reads("docs/a.md"), 1);
  EXPECT_EQ(source_->Reads("moved/a.md"), 0);
  EXPECT_EQ(source_->Reads("blank.txt"), 1);
  // Each extraction stamps a new time, so an equal stamp shows that the row was not written again.
  EXPECT_EQ(raw_.Text("SELECT indexed_at FROM fts_documents WHERE source_id = 'a'"), indexed_at);
  EXPECT_EQ(raw_.Text("SELECT source_aux FROM fts_documents WHERE source_id = 'a'"), "moved");

  // A changed size extracts again.
  source_->Set("moved/a.md", "new words");
  // The size goes from 2048 to 9, which changes the fingerprint though the time is the same.
  svc_->Upsert(dir_.path(), {F("a", "moved/a.md", "moved", 9)});
  Drain();
  EXPECT_EQ(raw_.Text("SELECT body FROM extracted_body WHERE source_id = 'a'"), "new words");
}

TEST_F(FtsServiceTest, CutsTextsAtTwoHundredThousandCodePoints) {
  std::string exact;
  // Each character takes three bytes in UTF-8, so the exact text is 600,000 bytes long. A cut that
  // counted bytes would show up here.
  for (size_t i = 0; i < kTextLimit; ++i) exact += "字";
  source_->Set("exact.txt", exact);
  source_->Set("long.txt", exact + "x");
  svc_->Upsert(dir_.path(), {F("exact", "exact.txt", "", 1), F("long", "long.txt", "", 1)});
  Drain();
  // Exactly at the limit nothing is cut, so the flag stays 0; one more code point sets it to 1
  // with the same stored length.
  EXPECT_EQ(raw_.Text("SELECT truncated || ':' || length(body) FROM fts_documents JOIN extracted_body USING "
                      "(source_kind, source_id) WHERE source_id = 'exact'"),
            "0:200000");
  EXPECT_EQ(raw_.Text("SELECT truncated || ':' || length(body) FROM fts_documents JOIN extracted_body USING "
                      "(source_kind, source_id) WHERE source_id = 'long'"),
            "1:200000");
}

// An empty folder string and no folder at all mean different things: the first limits the removal
// to sources whose parent is empty, the second covers the whole kind.
TEST_F(FtsServiceTest, ReconcileRemovesWhatIsGone) {
  for (const char* rel : {"top1.txt", "top2.txt", "sub/a.txt", "sub/b.txt"}) source_->Set(rel, "text");
  svc_->Upsert(dir_.path(), {F("t1", "top1.txt", "", 4), F("t2", "top2.txt", "", 4),
                                    F("s1", "sub/a.txt", "sub", 4), F("s2", "sub/b.txt", "sub", 4)});
  Drain();
  // A folder reconcile of the top level touches only top-level sources.
  svc_->Reconcile(dir_.path(), {F("t1", "top1.txt", "", 4)}, std::string());
  Drain();
  // t2 goes because its parent is the empty string and it is not listed. s1 and s2 are not listed
  // either, but their parent is sub, so they are never candidates.
  EXPECT_EQ(raw_.Column("SELECT source_id FROM fts_documents ORDER BY source_id"),
            (std::vector<std::string>{"s1", "s2", "t1"}));
  svc_->Reconcile(dir_.path(), {F("s2", "sub/b.txt", "sub", 4)}, std::string("sub"));
  Drain();
  EXPECT_EQ(raw_.Column("SELECT source_id FROM fts_documents ORDER BY source_id"),
            (std::vector<std::string>{"s2", "t1"}));
  // A full reconcile of nothing empties the kind.
  svc_->Reconcile(dir_.path(), {}, std::nullopt);
  Drain();
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM fts_documents"), 0);
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM extracted_body"), 0);
}

TEST_F(FtsServiceTest, SearchRemoveAndDrop) {
  std::vector<File> files;
  // With 100 files the service loads all stored fingerprints in one read, which it does above 64.
  // The job still fits in one batch, so Drain can wait for it.
  for (int i = 0; i < 100; ++i) {
    std::string rel = "f" + std::to_string(i) + ".txt";
    source_->Set(rel, "common word");
    files.push_back(F("id" + std::to_string(i), rel, "", 11));
  }
  svc_->Upsert(dir_.path(), files);
  Drain();
  auto bg = kit::Context::Background();
  EXPECT_EQ(svc_->Search(bg, "common", 0)->size(), 80u);
  EXPECT_EQ(svc_->Search(bg, "common", 5)->size(), 5u);
  EXPECT_TRUE(svc_->Search(bg, "  \t ", 10)->empty());
  // The context is checked before the query, and a default-constructed one counts as missing.
  EXPECT_EQ(svc_->Search(kit::Context(), "common", 1).error().message(), "context is required");

  svc_->Remove({});
  svc_->Remove({"id1", "id2"});
  // No Drain is needed, since Remove and Drop work on the caller's thread.
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM fts_documents"), 98);
  svc_->Drop();
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM fts_documents"), 0);
}

TEST_F(FtsServiceTest, CancellingEndsALongJobQuietly) {
  testing::fixtures::LogCapture log;
  std::vector<File> files;
  for (int i = 0; i < 50; ++i) {
    std::string rel = "slow" + std::to_string(i) + ".txt";
    source_->Set(rel, "text");
    files.push_back(F("s" + std::to_string(i), rel, "", 4));
  }
  // Atomic because the hook runs on several extraction threads at once.
  std::atomic<int> reads = 0;
  source_->OnRead([&](const std::string&) {
    if (++reads == 3) cancel_();
  });
  svc_->Upsert(dir_.path(), files);
  // Joined here without TearDown's cancel, so the hook's cancel alone must end Run. The empty
  // thread put in its place gives TearDown something to join.
  runner_.join();
  runner_ = std::thread([] {});
  ASSERT_FALSE(run_result_);
  EXPECT_TRUE(run_result_.error().Is(kit::ErrCanceled));
  EXPECT_LT(raw_.Count("SELECT count(*) FROM fts_documents"), 50);
  // A job that fails because its context ended is not logged as a failure.
  EXPECT_FALSE(log.HasPart("fts index job"));
}

// Holds the reads that ask for it until Open, which its end calls too, so
// that a failing test never leaves an extractor waiting.
class Gate {
 public:
  ~Gate() { Open(); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      // Set under the lock so that a waiter between its check and its sleep cannot miss the
      // notification. Once open, later waits return at once.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// A document whose extraction takes long holds up neither the other files
// of its job nor a file saved meanwhile; it is written once it is done.
TEST_F(FtsServiceTest, ASlowDocumentHoldsUpNoOtherFile) {
  Gate gate;
  source_->Set("slow.pdf", "slow words");
  std::vector<File> files{F("slow", "slow.pdf", "", 10)};
  // 300 files and the slow one make 301, more than kBatch, so this job serves small jobs while it
  // runs. A smaller job would keep saved.txt queued until the gate opened.
  const int n = static_cast<int>(kBatch) + 44;
  for (int i = 0; i < n; ++i) {
    std::string rel = fmt::format("f{:03}.txt", i);
    source_->Set(rel, "plain words");
    files.push_back(F(fmt::format("f{:03}", i), rel, "", 11));
  }
  source_->OnRead([&](const std::string& rel) {
    // Holds one extractor for good while the others do the rest. That takes at least two, which
    // ExtractorCount gives from four cores up.
    if (rel == "slow.pdf") gate.Wait();
  });
  svc_->Upsert(dir_.path(), files);
  EXPECT_TRUE(WaitUntil([&] { return raw_.Count("SELECT count(*) FROM extracted_body WHERE source_id LIKE 'f%'") == n; }));
  source_->Set("saved.txt", "saved words");
  svc_->Upsert(dir_.path(), {F("saved", "saved.txt", "", 11)});
  // The long job is still running here. Its writer wakes after kFlushAfter even when no result has
  // come, and then serves the small jobs.
  EXPECT_TRUE(WaitUntil([&] { return raw_.Count("SELECT count(*) FROM extracted_body WHERE source_id = 'saved'") == 1; }));
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM fts_documents WHERE source_id = 'slow'"), 0);
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return raw_.Count("SELECT count(*) FROM extracted_body WHERE source_id = 'slow'") == 1; }));
  EXPECT_EQ(FoundIDs(svc_->Search(kit::Context::Background(), "slow words", 10)), std::vector<std::string>{"slow"});
}

// A top-level file of a library whose one folder holds thousands is read
// among the first, and a small job queued behind the long one runs between
// its batches.
TEST_F(FtsServiceTest, TopLevelFilesAndSmallJobsAreNotQueuedBehindABigFolder) {
  Gate gate;
  std::vector<File> files;
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    std::string rel = fmt::format("big/f{:04}.txt", i);
    source_->Set(rel, "folder words");
    files.push_back(F(fmt::format("b{:04}", i), rel, "big", 12));
  }
  source_->Set("top.txt", "top words");
  // Listed last on purpose: only the sort by depth, 0 against 1 for the folder's files, brings it
  // to the front.
  files.push_back(F("top", "top.txt", "", 9));
  std::atomic<int> big_reads = 0;
  // Two batches' worth, 512 reads, pass before the gate holds the rest, so the writer has rows to
  // store and the job cannot finish.
  const int held_after = static_cast<int>(kBatch) * 2;
  source_->OnRead([&](const std::string& rel) {
    if (rel.starts_with("big/") && ++big_reads > held_after) gate.Wait();
  });
  svc_->Reconcile(dir_.path(), files, std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return big_reads.load() > held_after; }));
  // The top-level file is taken first; however a busy machine schedules the
  // extraction threads, its read comes before the big folder's reads are
  // held, or just after (one held read per thread), never behind the folder.
  EXPECT_TRUE(WaitUntil([&] {
    auto o = source_->Order();
    return std::find(o.begin(), o.end(), "top.txt") != o.end();
  }));
  auto order = source_->Order();
  auto top = std::find(order.begin(), order.end(), "top.txt");
  ASSERT_NE(top, order.end());
  // Reads past the limit still enter the order before they block, at most one per extractor, and
  // there are at most six of those. The 16 leaves room for them.
  EXPECT_LE(top - order.begin(), held_after + 16);

  source_->Set("new.txt", "new words");
  svc_->Upsert(dir_.path(), {F("new", "new.txt", "", 9)});
  EXPECT_TRUE(WaitUntil([&] { return raw_.Count("SELECT count(*) FROM extracted_body WHERE source_id = 'new'") == 1; }));
  // Fewer rows than files shows that the new file was stored while the big job was unfinished, not
  // after it.
  EXPECT_LT(raw_.Count("SELECT count(*) FROM fts_documents WHERE source_id LIKE 'b%'"), n);
  gate.Open();
  // The 2000 folder files, top.txt and new.txt. The last survives although the reconcile does not
  // list it, because stale rows are removed before indexing starts.
  EXPECT_TRUE(WaitUntil([&] { return raw_.Count("SELECT count(*) FROM extracted_body") == n + 2; }));
}

// A hostile EPUB, nested 300,000 elements deep, is marked with its error
// while the ordinary files beside it are found; it is not read again until
// it changes.
TEST(FtsFolderTest, APoisonDocumentIsMarkedWhileTheOthersAreFound) {
  namespace fix = internal::doctext::testfix;
  TempDir root("fts-root");
  fix::WriteEpubChapters(root.Path("poison.epub"),
                         {"<html><body>" + fix::Nested("<div>", "</div>", 300000, "buried") + "</body></html>"});
  std::vector<File> files{F("poison", "poison.epub", "", 4000)};
  for (int i = 0; i < 20; ++i) {
    std::string rel = fmt::format("notes/n{}.txt", i);
    if (i == 0) root.Mkdir("notes");
    root.Write(rel, fmt::format("ordinary note number{} here", i));
    files.push_back(F(fmt::format("n{}", i), rel, "notes", 30));
  }
  fix::WriteDocx(root.Path("memo.docx"), "<w:p><w:r><w:t>quarterly memo</w:t></w:r></w:p>");
  files.push_back(F("memo", "memo.docx", "", 900));

  auto store = *Store::OpenKind(root.Path(".fts/app_fts.db"), kArchiveKind, {.trigram = true});
  // Without a source argument the service reads from disk through the folder source.
  auto svc = *Service::New(store);
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread runner([&, ctx = ctx] { (void)svc->Run(ctx); });
  svc->Reconcile(root.path(), files, std::nullopt);
  auto bg = kit::Context::Background();
  EXPECT_TRUE(WaitUntil([&] {
    // Only the last note holds this text; number1 would also be part of number10 to number19.
    auto hits = svc->Search(bg, "number19", 10);
    return hits && hits->size() == 1;
  }));
  EXPECT_TRUE(WaitUntil([&] { return FoundIDs(svc->Search(bg, "quarterly", 10)) == std::vector<std::string>{"memo"}; }));
  RawDB raw(root.Path(".fts/app_fts.db"));
  // The poison document, 20 notes and the memo; a document that failed has a row too.
  EXPECT_TRUE(WaitUntil([&] { return raw.Count("SELECT count(*) FROM fts_documents") == 22; }));
  EXPECT_EQ(raw.Text("SELECT error FROM fts_documents WHERE source_id = 'poison'"),
            fmt::format("extract {}: chapter OEBPS/ch1.xhtml: elements nest deeper than {}", root.Path("poison.epub"),
                        internal::doctext::kMaxTreeDepth));
  std::string marked_at = raw.Text("SELECT indexed_at FROM fts_documents WHERE source_id = 'poison'");

  // Again, with one file more behind it: the poison is not retried.
  root.Write("late.txt", "late words");
  files.push_back(F("late", "late.txt", "", 10));
  // Of the 23 files, 22 match their stored fingerprints, the poison among them, so only late.txt
  // is extracted.
  svc->Reconcile(root.path(), files, std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return raw.Count("SELECT count(*) FROM fts_documents WHERE source_id = 'late'") == 1; }));
  EXPECT_EQ(raw.Text("SELECT indexed_at FROM fts_documents WHERE source_id = 'poison'"), marked_at);
  cancel();
  runner.join();
  (void)svc->Close();
}

TEST(FtsFolderTest, DocumentsLinksAndWorkerFailuresThroughTheFolderSource) {
  TempDir root("fts-root");
  TempDir outside("fts-outside");
  internal::doctext::testfix::WriteDocx(root.Path("memo.docx"), "<w:p><w:r><w:t>quarterly memo</w:t></w:r></w:p>");
  outside.Write("secret.txt", "outside secret");
  // The link lies in the root while its target lies outside it.
  root.Link(outside.Path("secret.txt"), "link.txt");
  root.Write("poison.pdf", internal::doctext::testfix::MakePDF({internal::doctext::testfix::LatinLine("never")}));

  auto store = *Store::Open(root.Path(".fts/app_fts.db"));
  auto svc = *Service::New(store);
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread runner([&, ctx = ctx] { (void)svc->Run(ctx); });

  ::setenv("HALVORA_DOCTEXT_WORKER_FAULT", "crash", 1);
  svc->Upsert(root.path(), {F("p", "poison.pdf", "", 500)});
  RawDB raw(root.Path(".fts/app_fts.db"));
  // The wait keeps the fault setting in place until the failure is stored; clearing it sooner
  // could let the document succeed.
  EXPECT_TRUE(WaitUntil([&] { return raw.Count("SELECT count(*) FROM fts_documents WHERE source_id = 'p'") == 1; }));
  ::unsetenv("HALVORA_DOCTEXT_WORKER_FAULT");
  // An upsert removes nothing, so the row of the crashed document stays and the count reaches 3.
  svc->Upsert(root.path(), {F("m", "memo.docx", "", 900), F("l", "link.txt", "", 14)});
  EXPECT_TRUE(WaitUntil([&] { return raw.Count("SELECT count(*) FROM fts_documents") == 3; }));
  cancel();
  runner.join();

  EXPECT_TRUE(raw.Text("SELECT error FROM fts_documents WHERE source_id = 'p'")
                  .starts_with("extract " + root.Path("poison.pdf") + ": worker killed by signal"));
  // The folder source compares real paths and refuses the link before reading its text.
  EXPECT_EQ(raw.Text("SELECT error FROM fts_documents WHERE source_id = 'l'"),
            "archive path escapes workspace: link.txt");
  EXPECT_EQ(raw.Text("SELECT body FROM extracted_body WHERE source_id = 'm'"), "quarterly memo");
  // Search goes straight to the store, so it still answers after the runner has ended.
  EXPECT_TRUE(svc->Search(kit::Context::Background(), "secret", 10)->empty());
  (void)svc->Close();
}

}  // namespace
}  // namespace app::fts
