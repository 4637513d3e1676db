// Shared by the file library's tests: a service over a real app.db in a temp
// folder with a workspace folder beside it, a content index that records
// what it is told, and a repository that fails the operations a test names.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/archive/catalog.h"
#include "app/archive/changes.h"
#include "app/archive/imports.h"
#include "app/archive/opener.h"
#include "app/archive/service.h"
#include "app/store/store.h"
#include "kit/context.h"
#include "testing/fixtures/faultdisk.h"
#include "testing/fixtures/tempdir.h"

namespace app::archive {

// Runs a real service on a real SQLite store, while the edges a test must control are replaced by
// doubles. Calls from the service go through FaultRepo, which either returns a failure or forwards
// to the store's own repository. Index calls end as plain records in RecordingIndex, and opener
// calls as paths in the fixture. The fixture's row helpers read the store directly, so injected
// failures never distort what a test checks. SetUp wires everything but selects no workspace; a
// test calls UseWorkspace when it needs one.
class RecordingIndex : public ContentIndex {
 public:
  void Drop() override {
    std::lock_guard l(mu);
    ++drops;
  }
  // Keeps the folder and the number of files, not the files themselves. A call with folder "docs"
  // and three files records {"docs", 3}; a call without a folder keeps the nullopt, so the two
  // kinds stay distinguishable.
  void Reconcile(const std::string&, const std::vector<ContentFile>& files,
                 const std::optional<std::string>& folder) override {
    std::lock_guard l(mu);
    reconciles.push_back({folder, files.size()});
  }
  // Appends across calls, so order and repeated ids are preserved and a test can detect a double
  // removal.
  void Remove(const std::vector<std::string>& ids) override {
    std::lock_guard l(mu);
    removed.insert(removed.end(), ids.begin(), ids.end());
  }
  kit::Result<std::vector<ContentHit>> Search(const kit::Context&, std::string_view, int limit) override {
    std::lock_guard l(mu);
    // Stored before the failure check, so a search that is made to fail still shows which limit it
    // was given.
    last_limit = limit;
    if (fail) return kit::Fail("index broke");
    // The canned hits come back whole, whatever the limit: five hits with a limit of 2 still
    // return five. A test of trimming therefore exercises the caller, not this double.
    return hits;
  }
  void Upsert(const std::string&, const std::vector<ContentFile>& files) override {
    std::lock_guard l(mu);
    for (const ContentFile& f : files) upserted.push_back(f.RelPath);
  }

  // Guards the fields below inside the overrides. They are public and tests read them directly, so
  // a test whose calls may still be running on another thread must take this lock first.
  std::mutex mu;
  int drops = 0;
  std::vector<std::pair<std::optional<std::string>, size_t>> reconciles;
  std::vector<std::string> removed, upserted;
  std::vector<ContentHit> hits;
  bool fail = false;
  int last_limit = 0;
};

// Passes every call to the real store, except the operations named in fail.
class FaultRepo : public store::ArchiveRepository {
 public:
  explicit FaultRepo(std::shared_ptr<store::ArchiveRepository> inner) : in_(std::move(inner)) {}
  // Looked up on each guarded call, so a test can add a name midway and erase it later to let the
  // operation work again. Only methods that use FAULT_GUARD, plus the per-path key in CreateEntry,
  // consult it; naming another operation, such as "GetEntry", changes nothing.
  std::set<std::string> fail;

// Returns before the call is forwarded, so an injected failure leaves the store untouched. The
// name must be a string literal because it is joined to " failed" at compile time: "DeleteTree"
// yields "DeleteTree failed". It works in methods returning either Status or Result.
#define FAULT_GUARD(name)                                         \
  if (fail.count(name)) return kit::Fail(kit::Error(name " failed"))
  kit::Result<ArchiveWorkspace> GetWorkspace(const kit::Context& c) override {
    FAULT_GUARD("GetWorkspace");
    return in_->GetWorkspace(c);
  }
  kit::Status UpsertWorkspace(const kit::Context& c, const ArchiveWorkspace& w) override { return in_->UpsertWorkspace(c, w); }
  kit::Status SetScanResult(const kit::Context& c, const kit::Time& t, std::string_view e) override { return in_->SetScanResult(c, t, e); }
  kit::Result<int64_t> CountEntries(const kit::Context& c) override {
    FAULT_GUARD("CountEntries");
    return in_->CountEntries(c);
  }
  kit::Result<int64_t> SumFileSizes(const kit::Context& c) override {
    FAULT_GUARD("SumFileSizes");
    return in_->SumFileSizes(c);
  }
  kit::Result<ArchiveEntry> GetEntry(const kit::Context& c, std::string_view id) override { return in_->GetEntry(c, id); }
  kit::Result<std::vector<ArchiveEntry>> GetEntries(const kit::Context& c, const std::vector<std::string>& ids) override {
    return in_->GetEntries(c, ids);
  }
  kit::Result<ArchiveEntry> GetEntryByRelPath(const kit::Context& c, std::string_view r) override { return in_->GetEntryByRelPath(c, r); }
  kit::Result<std::vector<ArchiveEntry>> ListEntries(const kit::Context& c, std::string_view p, bool f) override { return in_->ListEntries(c, p, f); }
  kit::Result<std::vector<ArchiveEntry>> ListEntriesUnder(const kit::Context& c, std::string_view r) override { return in_->ListEntriesUnder(c, r); }
  kit::Result<std::vector<ArchiveEntry>> ListFileEntries(const kit::Context& c) override { return in_->ListFileEntries(c); }
  kit::Result<std::vector<ArchiveEntry>> ListFileEntriesUnder(const kit::Context& c, std::string_view r) override { return in_->ListFileEntriesUnder(c, r); }
  kit::Result<std::vector<ArchiveEntry>> ListRecentAccessed(const kit::Context& c, int l) override { return in_->ListRecentAccessed(c, l); }
  kit::Result<std::vector<ArchiveEntry>> SearchEntries(const kit::Context& c, const ArchiveSearch& s) override { return in_->SearchEntries(c, s); }
  kit::Status CreateEntry(const kit::Context& c, const ArchiveEntry& e) override {
    FAULT_GUARD("CreateEntry");
    // A narrower key fails one path and lets the rest through, for stopping a batch partway. With
    // "CreateEntry:docs/b.txt" in the set, creating docs/a.txt succeeds and docs/b.txt fails.
    if (fail.count("CreateEntry:" + e.RelPath)) return kit::Fail(kit::Error("CreateEntry failed"));
    return in_->CreateEntry(c, e);
  }
  kit::Status UpdateEntryMeta(const kit::Context& c, const ArchiveEntry& e) override { return in_->UpdateEntryMeta(c, e); }
  kit::Status TouchEntry(const kit::Context& c, std::string_view id, const kit::Time& t) override { return in_->TouchEntry(c, id, t); }
  kit::Status SetColor(const kit::Context& c, std::string_view id, std::string_view col, const kit::Time& t) override { return in_->SetColor(c, id, col, t); }
  kit::Status ReplaceSnapshot(const kit::Context& c, const std::vector<ArchiveEntry>& e) override { return in_->ReplaceSnapshot(c, e); }
  kit::Status ReplaceDirSnapshot(const kit::Context& c, std::string_view p, const std::vector<ArchiveEntry>& e) override { return in_->ReplaceDirSnapshot(c, p, e); }
  kit::Status RenamePath(const kit::Context& c, std::string_view id, std::string_view o, std::string_view n, std::string_view nm, const kit::Time& m, const kit::Time& t) override {
    FAULT_GUARD("RenamePath");
    return in_->RenamePath(c, id, o, n, nm, m, t);
  }
  kit::Result<std::vector<std::string>> DeleteTree(const kit::Context& c, std::string_view r) override {
    FAULT_GUARD("DeleteTree");
    return in_->DeleteTree(c, r);
  }
  kit::Status DeleteEntry(const kit::Context& c, std::string_view id) override { return in_->DeleteEntry(c, id); }
  kit::Result<std::vector<ArchiveTag>> ListTags(const kit::Context& c) override { return in_->ListTags(c); }
  kit::Result<ArchiveTag> GetTag(const kit::Context& c, std::string_view id) override { return in_->GetTag(c, id); }
  kit::Result<ArchiveTag> GetTagByName(const kit::Context& c, std::string_view n) override { return in_->GetTagByName(c, n); }
  kit::Status CreateTag(const kit::Context& c, const ArchiveTag& t) override { return in_->CreateTag(c, t); }
  kit::Status UpdateTag(const kit::Context& c, const ArchiveTag& t) override { return in_->UpdateTag(c, t); }
  kit::Status DeleteTag(const kit::Context& c, std::string_view id) override { return in_->DeleteTag(c, id); }
  kit::Status ReplaceEntryTags(const kit::Context& c, std::string_view id, const std::vector<std::string>& t) override {
    FAULT_GUARD("ReplaceEntryTags");
    return in_->ReplaceEntryTags(c, id, t);
  }
  kit::Result<std::map<std::string, std::vector<ArchiveTag>>> TagsByEntryIDs(const kit::Context& c, const std::vector<std::string>& ids) override { return in_->TagsByEntryIDs(c, ids); }
  kit::Status InsertTrash(const kit::Context& c, const store::ArchiveTrash& t) override {
    FAULT_GUARD("InsertTrash");
    return in_->InsertTrash(c, t);
  }
  kit::Result<store::ArchiveTrash> GetTrash(const kit::Context& c, std::string_view id) override { return in_->GetTrash(c, id); }
  kit::Status DeleteTrash(const kit::Context& c, std::string_view id) override { return in_->DeleteTrash(c, id); }
#undef FAULT_GUARD

 private:
  std::shared_ptr<store::ArchiveRepository> in_;
};

class ArchiveTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here at once and the test body is skipped, but TearDown still
  // runs, so later members may be null by then.
  void SetUp() override {
    auto st = store::Open("sqlite", data_.Path("app.db"));
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    repo_ = std::make_shared<FaultRepo>(store_->Archive());
    // The picker lambdas capture the fixture and read its members when called, so a test can
    // change the answer after SetUp has finished.
    auto dirs = std::make_shared<FuncPicker>([this]() -> kit::Result<PickResult> { return pick_dir_; });
    auto files = std::make_shared<FuncFilePicker>([this]() -> kit::Result<FilePickResult> { return pick_files_; });
    auto s = Service::New(repo_, dirs, files, std::chrono::minutes(30), disk_);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
    changes_ = std::make_shared<Changes>(svc_);
    imports_ = std::make_shared<Imports>(svc_);
    catalog_ = std::make_shared<Catalog>(svc_);
    opener_ = std::make_shared<Opener>(svc_);
    index_ = std::make_shared<RecordingIndex>();
    svc_->SetContentIndex(index_);
    // Both openers only note the path and report success, so no test launches a real program or
    // file manager.
    svc_->SetOpeners([this](const std::string& p) -> kit::Status {
                       opened_.push_back(p);
                       return {};
                     },
                     [this](const std::string& p) -> kit::Status {
                       revealed_.push_back(p);
                       return {};
                     });
  }
  // The helpers built on the service are released before it, and the store is closed last, so they
  // are let go while the database is still open. The null check covers a SetUp that failed to open
  // the store.
  void TearDown() override {
    changes_.reset();
    imports_.reset();
    catalog_.reset();
    opener_.reset();
    svc_.reset();
    if (store_) (void)store_->Close();
  }

  // A failed ASSERT leaves only this helper, not the calling test, which carries on with the
  // failure recorded.
  void UseWorkspace() {
    auto v = svc_->SetWorkspace(ctx_, ws_.path());
    ASSERT_TRUE(v) << v.error().message();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing row
  // fails the test and yields a default entry, so the caller can go on without dereferencing an
  // error.
  ArchiveEntry ByPath(std::string_view rel) {
    auto e = store_->Archive()->GetEntryByRelPath(ctx_, rel);
    EXPECT_TRUE(e) << rel << ": " << (e ? "" : e.error().message());
    return e ? *e : ArchiveEntry{};
  }
  // Any lookup error counts as no row, and unlike ByPath it records no test failure, which makes
  // it fit for checking absence.
  bool HasRow(std::string_view rel) { return store_->Archive()->GetEntryByRelPath(ctx_, rel).has_value(); }
  std::vector<std::string> AllRows() {
    std::vector<std::string> out;
    // A std::function so that the lambda can call itself by name. Each entry is added before its
    // children, and a folder whose listing fails contributes no children.
    std::function<void(const std::string&)> walk = [&](const std::string& p) {
      auto l = store_->Archive()->ListEntries(ctx_, p, false);
      if (!l) return;
      for (const ArchiveEntry& e : *l) {
        out.push_back(e.RelPath);
        if (e.IsDir) walk(e.RelPath);
      }
    };
    walk("");
    // Makes the result independent of listing order, so tests can compare against a fixed list.
    // The order is by byte, not by tree: "docs", "docs.txt", "docs/a", since '.' sorts before '/'.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The folders are declared before the store and service because members are destroyed in reverse
  // order, so the directories outlast whatever uses files in them.
  testing::fixtures::TempDir data_{"archdata"};
  testing::fixtures::TempDir ws_{"archws"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<FaultRepo> repo_;
  // The disk the service reads: the real one unless a test refuses a part.
  std::shared_ptr<testing::fixtures::FaultyDisk> disk_ = std::make_shared<testing::fixtures::FaultyDisk>();
  std::shared_ptr<Service> svc_;
  std::shared_ptr<Changes> changes_;
  std::shared_ptr<Imports> imports_;
  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<Opener> opener_;
  std::shared_ptr<RecordingIndex> index_;
  // Held as a Result so that a test can assign an error as well as a choice.
  kit::Result<PickResult> pick_dir_ = PickResult{"", true};
  kit::Result<FilePickResult> pick_files_ = FilePickResult{{}, true};
  std::vector<std::string> opened_, revealed_;
  kit::Context ctx_ = kit::Context::Background();
};

}  // namespace app::archive
