// Shared fixture of the history tests: a fresh agent.db in a temp folder of
// its own opened through the agent store, the service over its history
// repository (optionally behind a repository that counts and fails calls), a
// second raw connection to inspect or plant stored values, and a log sink.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness/core/core.h"
#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/errors.h"
#include "harness/persist/history.h"
#include "kit/log.h"
#include "kit/timefmt.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace harness::history::testing {

// Unix seconds and nanoseconds as a UTC time.
inline kit::Time At(int64_t unix_sec, int64_t nsec = 0) {
  return kit::Time::FromInstant(kit::Time::Nanos(std::chrono::seconds(unix_sec) + std::chrono::nanoseconds(nsec)),
                                0);
}

// Forwards to the real repository, counting the calls that write and failing
// the ones named in fail.
class ProbeRepo : public persist::HistoryRepository {
 public:
  explicit ProbeRepo(std::shared_ptr<persist::HistoryRepository> inner) : inner_(std::move(inner)) {}

  int Calls(const std::string& op) {
    std::lock_guard lk(mu_);
    return calls_[op];
  }
  void FailOn(const std::string& op) {
    std::lock_guard lk(mu_);
    fail_ = op;
  }

  kit::Status UpsertSession(const kit::Context& ctx, const persist::HistorySession& s) override {
    if (auto st = Note("UpsertSession"); !st) return st;
    return inner_->UpsertSession(ctx, s);
  }
  kit::Status SetColor(const kit::Context& ctx, std::string_view id, std::string_view color) override {
    return inner_->SetColor(ctx, id, color);
  }
  kit::Status UpdateProgress(const kit::Context& ctx, std::string_view id, std::string_view progress) override {
    if (auto st = Note("UpdateProgress"); !st) return st;
    return inner_->UpdateProgress(ctx, id, progress);
  }
  kit::Result<persist::HistorySession> GetSession(const kit::Context& ctx, std::string_view id) override {
    if (auto st = Note("GetSession"); !st) return kit::Fail(st.error());
    return inner_->GetSession(ctx, id);
  }
  kit::Result<std::vector<persist::HistorySession>> ListAllSessions(const kit::Context& ctx) override {
    return inner_->ListAllSessions(ctx);
  }
  kit::Result<persist::HistoryListResult> QuerySessions(const kit::Context& ctx,
                                                        const persist::HistoryListQuery& q) override {
    return inner_->QuerySessions(ctx, q);
  }
  kit::Status DeleteSessions(const kit::Context& ctx, const std::vector<std::string>& ids) override {
    return inner_->DeleteSessions(ctx, ids);
  }
  kit::Status InsertRecord(const kit::Context& ctx, const persist::HistoryRecord& r) override {
    if (auto st = Note("InsertRecord"); !st) return st;
    return inner_->InsertRecord(ctx, r);
  }
  kit::Status InsertRecords(const kit::Context& ctx, const std::vector<persist::HistoryRecord>& records) override {
    if (auto st = Note("InsertRecords"); !st) return st;
    return inner_->InsertRecords(ctx, records);
  }
  kit::Result<std::vector<persist::HistoryRecord>> ListRecords(const kit::Context& ctx,
                                                               std::string_view id) override {
    return inner_->ListRecords(ctx, id);
  }
  kit::Result<std::vector<persist::HistorySession>> ListAllSessionRows(const kit::Context& ctx) override {
    return inner_->ListAllSessionRows(ctx);
  }
  kit::Result<std::vector<persist::HistoryRecord>> ListMessageRecords(const kit::Context& ctx,
                                                                      std::string_view id) override {
    if (auto st = Note("ListMessageRecords"); !st) return kit::Fail(st.error());
    return inner_->ListMessageRecords(ctx, id);
  }
  kit::Result<persist::HistoryTokenUsage> TokenUsage(const kit::Context& ctx, const kit::Time& t) override {
    return inner_->TokenUsage(ctx, t);
  }
  kit::Result<persist::HistoryInstanceTokenUsage> TokenUsageForInstance(const kit::Context& ctx,
                                                                        std::string_view id) override {
    return inner_->TokenUsageForInstance(ctx, id);
  }

 private:
  kit::Status Note(const std::string& op) {
    std::lock_guard lk(mu_);
    ++calls_[op];
    if (fail_ == op) return kit::Fail("disk on fire");
    return {};
  }

  std::shared_ptr<persist::HistoryRepository> inner_;
  std::mutex mu_;  // guards calls_ and fail_
  std::map<std::string, int> calls_;
  std::string fail_;
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = tmp_.Path("data/agent.db");
    raw_.SetDSN(dsn_);
    OpenStore();
    log_.Start();
  }
  void TearDown() override {
    log_.Stop();
    svc_.reset();
    probe_.reset();
    if (engine_) (void)engine_->Close();
    raw_.Close();
  }

  // Opens (or reopens, as after a restart) the store and a new service.
  void OpenStore() {
    if (engine_) (void)engine_->Close();
    auto e = persist::Open("", dsn_);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    probe_ = std::make_shared<ProbeRepo>(engine_->History());
    auto s = Service::New(probe_, engine_->SessionCategories());
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
  }

  // Ids of the stored records of an instance, in id order.
  std::vector<std::string> RecordIDs(const std::string& instance) {
    return raw_.Column("SELECT id FROM call_records WHERE instance_id = ? ORDER BY id", {instance});
  }

  // A main instance with everything a row needs and no lists.
  static std::shared_ptr<core::Session> NewSession(std::string id, std::string role = core::kRoleMain,
                                                   std::string parent = "") {
    auto s = std::make_shared<core::Session>();
    s->ID = std::move(id);
    s->Role = std::move(role);
    s->ParentID = std::move(parent);
    s->Title = "Title " + s->ID;
    s->Restore(core::kStatusCreated);
    s->Model = "gpt-x";
    s->ModelID = "m1";
    s->Workspace = "/work/space";
    s->CreatedAt = At(1700000000);
    s->UpdatedAt = At(1700000001);
    return s;
  }
  static core::Message Msg(std::string id, std::string role, std::string content, kit::Time at) {
    core::Message m;
    m.ID = std::move(id);
    m.Role = std::move(role);
    m.Content = std::move(content);
    m.Time = at;
    return m;
  }

  ::testing::fixtures::TempDir tmp_{"history"};
  std::string dsn_;
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<ProbeRepo> probe_;
  std::shared_ptr<Service> svc_;
  ::testing::fixtures::RawDB raw_;  // a second connection, to inspect or plant stored values
  kit::Context ctx_ = kit::Context::Background();
  ::testing::fixtures::LogCapture log_{::testing::fixtures::LogCapture::kLater};
};

}  // namespace harness::history::testing
