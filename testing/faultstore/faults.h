// Fault-injecting forms of the social data repositories, for the tests of
// the services above them: each wraps the real repository and fails the
// operations a test names, with the error it names, before the call reaches
// the database, or holds a call made for one row until the test lets it go.
// Faults is safe to use from any thread; the wrappers are as thread-safe as
// the repositories they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/customer_find.h"
#include "app/store/douyin_analysis.h"
#include "app/store/douyin_downloads.h"
#include "kit/error.h"

namespace testing::faultstore {

// Which calls of which operation (named as the repository names it,
// "InsertLead", "Update") fail, and how.
class Faults {
 public:
  // The next n calls of op fail with err.
  void FailNext(const std::string& op, int n, kit::Error err = kit::Error("disk I/O error"));
  // After `succeed` more calls that pass, every call of op fails with err
  // (a batch that breaks midway).
  void FailAfter(const std::string& op, int succeed, kit::Error err = kit::Error("disk I/O error"));
  // Every call of op fails with err until Clear.
  void FailAlways(const std::string& op, kit::Error err = kit::Error("disk I/O error"));
  // Calls of op made for key (a row's id) wait until Let(op, key) or Clear,
  // so a test can stop a caller between two of its steps.
  void Hold(const std::string& op, const std::string& key);
  void Let(const std::string& op, const std::string& key);
  // Whether a call of op for key waits in a hold, within timeout.
  bool WaitHeld(const std::string& op, const std::string& key, std::chrono::milliseconds timeout) const;
  void Clear();
  // The calls of op so far, failed ones included.
  int Calls(const std::string& op) const;

  // Counts one call of op (made for key, when it names a row), waits while
  // it is held; the error it must fail with, if any.
  std::optional<kit::Error> Check(std::string_view op, std::string_view key = {});

 private:
  struct Rule {
    int pass = 0;   // calls still let through first
    int fail = -1;  // calls to fail after them; -1 for all
    kit::Error err{""};
  };
  using Held = std::pair<std::string, std::string>;  // op, key
  mutable std::mutex mu_;  // guards rules_, calls_, holds_ and waiting_
  mutable std::condition_variable cv_;
  std::map<std::string, Rule, std::less<>> rules_;
  std::map<std::string, int, std::less<>> calls_;
  std::set<Held> holds_;
  std::map<Held, int> waiting_;  // calls waiting in a hold
};

class FaultyDouyinAnalyses final : public app::store::DouyinAnalysisRepository {
 public:
  explicit FaultyDouyinAnalyses(std::shared_ptr<app::store::DouyinAnalysisRepository> inner)
      : inner_(std::move(inner)) {}
  Faults& faults() { return faults_; }

  kit::Status Create(const kit::Context& ctx, const app::store::DouyinAnalysis& a) override;
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override;
  kit::Result<app::store::DouyinAnalysis> Get(const kit::Context& ctx, std::string_view id) override;
  kit::Result<app::store::DouyinAnalysis> GetBySecUID(const kit::Context& ctx, std::string_view sec_uid) override;
  kit::Result<std::vector<app::store::DouyinAnalysis>> List(const kit::Context& ctx) override;
  kit::Status Update(const kit::Context& ctx, const app::store::DouyinAnalysis& a) override;

 private:
  std::shared_ptr<app::store::DouyinAnalysisRepository> inner_;
  Faults faults_;
};

class FaultyCustomerFind final : public app::store::CustomerFindRepository {
 public:
  explicit FaultyCustomerFind(std::shared_ptr<app::store::CustomerFindRepository> inner) : inner_(std::move(inner)) {}
  Faults& faults() { return faults_; }

  kit::Result<int64_t> CountLeads(const kit::Context& ctx, const app::store::CustomerFindFilter& filter) override;
  kit::Result<int64_t> CountTasks(const kit::Context& ctx) override;
  kit::Status CreateTask(const kit::Context& ctx, const app::store::CustomerFindTask& task) override;
  kit::Status DeleteTask(const kit::Context& ctx, std::string_view id) override;
  kit::Result<app::store::CustomerFindTask> GetTask(const kit::Context& ctx, std::string_view id) override;
  kit::Result<bool> InsertLead(const kit::Context& ctx, const app::store::CustomerFindLead& lead) override;
  kit::Result<app::store::CustomerFindTask> LatestTask(const kit::Context& ctx) override;
  kit::Result<std::vector<app::store::CustomerFindLead>> ListLeads(
      const kit::Context& ctx, const app::store::CustomerFindFilter& filter) override;
  kit::Result<std::vector<app::store::CustomerFindTask>> ListTasks(const kit::Context& ctx, int64_t limit,
                                                                   int64_t offset) override;
  kit::Result<std::vector<app::store::CustomerFindTask>> ListTasksWithStatus(
      const kit::Context& ctx, const std::vector<std::string>& statuses) override;
  kit::Status SaveTask(const kit::Context& ctx, const app::store::CustomerFindTask& task) override;

 private:
  std::shared_ptr<app::store::CustomerFindRepository> inner_;
  Faults faults_;
};

class FaultyDouyinDownloads final : public app::store::DouyinDownloadRepository {
 public:
  explicit FaultyDouyinDownloads(std::shared_ptr<app::store::DouyinDownloadRepository> inner)
      : inner_(std::move(inner)) {}
  Faults& faults() { return faults_; }

  kit::Status Create(const kit::Context& ctx, const app::store::DouyinDownload& d) override;
  kit::Status CreateHistory(const kit::Context& ctx, const app::store::DouyinDownloadHistory& h) override;
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override;
  kit::Status DeleteHistory(const kit::Context& ctx, std::string_view id) override;
  kit::Result<app::store::DouyinDownload> Get(const kit::Context& ctx, std::string_view id) override;
  kit::Result<app::store::DouyinCopy> GetCopy(const kit::Context& ctx, std::string_view aweme_id) override;
  kit::Result<app::store::DouyinDownloadHistory> GetHistory(const kit::Context& ctx, std::string_view id) override;
  kit::Result<std::vector<app::store::DouyinDownload>> List(const kit::Context& ctx) override;
  kit::Result<std::vector<app::store::DouyinCopy>> ListCopies(const kit::Context& ctx) override;
  kit::Result<std::vector<app::store::DouyinDownloadHistory>> ListHistoryRecent(const kit::Context& ctx,
                                                                                int64_t limit) override;
  kit::Result<std::vector<app::store::DouyinDownload>> NextPending(const kit::Context& ctx, int64_t limit,
                                                                   const std::vector<std::string>& skip) override;
  kit::Result<int64_t> NextSortOrder(const kit::Context& ctx) override;
  kit::Status SaveSettings(const kit::Context& ctx, const app::store::DouyinDownloadSettings& s) override;
  kit::Result<app::store::DouyinDownloadSettings> Settings(const kit::Context& ctx) override;
  kit::Status Update(const kit::Context& ctx, const app::store::DouyinDownload& d) override;
  kit::Status UpsertCopy(const kit::Context& ctx, const app::store::DouyinCopy& c) override;

 private:
  std::shared_ptr<app::store::DouyinDownloadRepository> inner_;
  Faults faults_;
};

class FaultyDouyinHotCache final : public app::store::DouyinHotCacheRepository {
 public:
  explicit FaultyDouyinHotCache(std::shared_ptr<app::store::DouyinHotCacheRepository> inner)
      : inner_(std::move(inner)) {}
  Faults& faults() { return faults_; }

  kit::Result<app::store::DouyinHotCache> Get(const kit::Context& ctx, std::string_view key) override;
  kit::Status Upsert(const kit::Context& ctx, const app::store::DouyinHotCache& c) override;

 private:
  std::shared_ptr<app::store::DouyinHotCacheRepository> inner_;
  Faults faults_;
};

}  // namespace testing::faultstore
