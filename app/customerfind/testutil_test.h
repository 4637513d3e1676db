// Shared by the customer-finding tests: the fake account service with its
// platform gateway actions, an account Service logged in to it as the
// platform gateway, and a real app.db in a temp folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/customerfind/service.h"
#include "app/store/store.h"
#include "internal/shopauth/service.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/social.h"
#include "testing/fixtures/tempdir.h"

namespace app::customerfind {

// Builds the surroundings of a customer-finding test in layers. The first fixture starts a fake
// account server with its social actions and logs an account service in to it, which then serves
// as the gateway. The second adds a database, a repository that can be told to fail, and a Service
// wired to a scripted planner and insight. Tests steer a run through the planner's gate, wait
// until the service is idle and read the result directly from the store. Teardown goes the other
// way, from the service to the store to the server.
class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ::testing::fakeaccount::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    account_ = std::move(*s);
    social_ = std::make_unique<::testing::fakeaccount::SocialGateway>(*account_);
    auto shop = internal::shopauth::Service::NewService(dir_.Path("account"), account_->base_url(),
                                                        account_->secret(), "");
    ASSERT_TRUE(shop) << shop.error().message();
    shop_ = *shop;
    auto u = shop_->Login("demo", "pa55-w0rd!", "1234");
    ASSERT_TRUE(u) << u.error().message();
    // The same object as shop_, seen through the Gateway interface that Service::New takes.
    caller_ = shop_;
    // Forgets the login's own requests, so that Calls reports only what the test caused.
    account_->ClearJournal();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the server may not exist.
    if (account_) account_->Stop();
  }

  // The requests that reached one gateway action.
  std::vector<::testing::fakeaccount::Request> Calls(const std::string& platform, const std::string& action) {
    return account_->RequestsTo("/api/" + platform + "/v1/" + action);
  }

  // Declared first and so destroyed last, after the members that may still use files in the
  // folder.
  testing::fixtures::TempDir dir_{"customerfind"};
  std::unique_ptr<::testing::fakeaccount::Server> account_;
  std::unique_ptr<::testing::fakeaccount::SocialGateway> social_;
  std::shared_ptr<internal::shopauth::Service> shop_;
  std::shared_ptr<Gateway> caller_;
  kit::Context ctx_ = kit::Context::Background();
};

}  // namespace app::customerfind

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "testing/faultstore/faults.h"
#include "testing/wait/wait.h"

namespace app::customerfind {

// A planner that answers from a script; a gate, when closed, holds every
// call until it opens (or the call's context ends).
class scriptedPlanner : public KeywordPlanner {
 public:
  // Counts the call and wakes WaitEntered before it waits at the gate, so a test can tell that a
  // run has arrived. The wait wakes every 20 ms because a cancelled context does not signal
  // opened_; without that, Shutdown would hang on a held planner.
  kit::Result<std::vector<std::string>> ExpandKeywords(const kit::Context& ctx, std::string_view seed,
                                                       int64_t target_count, std::string_view region) override {
    std::unique_lock lock(mu_);
    calls_++;
    seeds_.emplace_back(seed);
    entered_.notify_all();
    while (held_ && !ctx.Done()) opened_.wait_for(lock, std::chrono::milliseconds(20));
    // A cancelled context comes first, then a scripted failure, then the phrases. The failure is
    // never cleared, so it applies to every later call.
    if (auto err = ctx.Err()) return kit::Fail(*err);
    if (failure_) return kit::Fail(*failure_);
    return phrases_;
  }
  void Answer(std::vector<std::string> phrases) {
    std::lock_guard lock(mu_);
    phrases_ = std::move(phrases);
  }
  void Fail(kit::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    // Stays closed until Release, so one Hold covers all calls in between.
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    opened_.notify_all();
  }
  // n is the total since the planner was created, not the number of new calls. Returns false when
  // the deadline passes first.
  bool WaitEntered(int n, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return entered_.wait_for(lock, deadline, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable entered_, opened_;
  std::vector<std::string> phrases_ = {"默认短语"};
  std::optional<kit::Error> failure_;
  bool held_ = false;
  int calls_ = 0;
  std::vector<std::string> seeds_;
};

// An insight that drops the comments whose text holds a marker.
class scriptedInsight : public CommentInsight {
 public:
  // Keeps the order of the comments and records the hint it was given, so a test can check what
  // reached the filter.
  kit::Result<std::vector<Comment>> FilterSpam(const kit::Context&, std::string_view hint, std::string_view,
                                               const std::vector<Comment>& comments) override {
    std::lock_guard lock(mu_);
    filter_calls_++;
    last_hint_ = std::string(hint);
    std::vector<Comment> kept;
    for (const auto& c : comments) {
      if (c.Text.find(drop_marker_) == std::string::npos) kept.push_back(c);
    }
    return kept;
  }
  kit::Result<std::string> ResolveInsightHint(const kit::Context&, std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    hint_calls_++;
    return hint_;
  }
  // The members are public for tests to set and read. A test that does so while a run is going
  // must take mu_ itself.
  std::mutex mu_;
  std::string drop_marker_ = "广告";
  std::string hint_ = "```\n找想留学的人\n```";
  std::string last_hint_;
  int filter_calls_ = 0;
  int hint_calls_ = 0;
};

class CustomerFindFixture : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so it has to be checked before
    // going on.
    if (HasFatalFailure()) return;
    auto s = store::Open("sqlite", dir_.Path("app.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    // The service works through this wrapper, while the helpers below read from store_ directly
    // and so do not trip over injected faults.
    repo_ = std::make_shared<::testing::faultstore::FaultyCustomerFind>(store_->CustomerFind());
    svc_ = NewService();
  }
  void TearDown() override {
    // Shut down before the store closes, because the run's last act is to save its task. The
    // cancel also frees a run waiting in a held planner.
    if (svc_) svc_->Shutdown();
    svc_.reset();
    if (store_) (void)store_->Close();
    GatewayFixture::TearDown();
  }
  std::shared_ptr<Service> NewService() {
    auto svc = Service::New(repo_, caller_, planner_, insight_);
    EXPECT_TRUE(svc) << svc.error().message();
    // A failed construction is reported above and gives null, which TearDown allows for.
    return svc ? *svc : nullptr;
  }
  // Waits for the run to end; fails the test after a generous deadline.
  void WaitIdle(const std::shared_ptr<Service>& svc) {
    // Idle also means that the final save has been attempted, so the stored task can be read right
    // after.
    if (!::testing::wait::WaitUntil([&] { return !svc->Running(); }, std::chrono::seconds(120))) {
      ADD_FAILURE() << "the run did not end";
    }
  }
  // Waits until the condition on the stored task holds.
  bool WaitTask(const std::string& id, const std::function<bool(const CustomerFindTask&)>& cond) {
    return ::testing::wait::WaitUntil(
        [&] {
          // A failed read counts as "not yet" and is tried again until the deadline.
          auto t = store_->CustomerFind()->GetTask(ctx_, id);
          return t && cond(*t);
        },
        std::chrono::seconds(120));
  }
  CustomerFindTask Task(const std::string& id) {
    auto t = store_->CustomerFind()->GetTask(ctx_, id);
    EXPECT_TRUE(t) << t.error().message();
    // An empty task after a failed read lets the test go on to its own checks instead of
    // dereferencing an error.
    return t ? *t : CustomerFindTask{};
  }
  std::vector<CustomerFindLead> Leads(const std::string& task_id) {
    CustomerFindFilter f;
    f.TaskID = task_id;
    f.CommentSort = "asc";
    auto l = store_->CustomerFind()->ListLeads(ctx_, f);
    EXPECT_TRUE(l);
    return l ? *l : std::vector<CustomerFindLead>{};
  }
  // A started task, run to its end.
  CustomerFindTask Run(const StartInput& in) {
    auto t = svc_->Start(ctx_, in);
    // A refused start is reported here and gives an empty task, without waiting for a run that
    // never began.
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return {};
    WaitIdle(svc_);
    return Task(t->ID);
  }
  // Fills in the least that newTask accepts. The limits stay 0, so the task gets 100 works, 500
  // comments and a minimum of 3.
  static StartInput Keyword(std::string demand, std::vector<std::string> platforms = {"douyin"}) {
    StartInput in;
    in.CustomerDemand = std::move(demand);
    in.Platforms = std::move(platforms);
    in.TargetCount = 100;
    return in;
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<::testing::faultstore::FaultyCustomerFind> repo_;
  // Created with the fixture itself, since SetUp already passes both to NewService. Every service
  // a test builds shares them.
  std::shared_ptr<scriptedPlanner> planner_ = std::make_shared<scriptedPlanner>();
  std::shared_ptr<scriptedInsight> insight_ = std::make_shared<scriptedInsight>();
  std::shared_ptr<Service> svc_;
};

}  // namespace app::customerfind
