// Shared by the tests of app/douyin: a real app.db in a temp folder, the
// Douyin downloads over its stores, and optionally the fake account service
// (logged in) with its media CDN.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/douyin/douyin.h"
#include "app/douyin/downloads.h"
#include "app/store/store.h"
#include "internal/shopauth/service.h"
#include "kit/context.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/gateway.h"
#include "testing/fakeaccount/media.h"
#include "testing/fixtures/tempdir.h"
#include "testing/wait/wait.h"

namespace app::douyin {

// The paths handed to the open-path function.
struct Opened {
  std::mutex mu;
  std::vector<std::string> paths;

  OpenPathFunc Func() {
    return [this](const std::string& p) -> kit::Status {
      std::lock_guard lk(mu);
      paths.push_back(p);
      return {};
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return paths;
  }
};

class DouyinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open("sqlite", dir_.Path("data/app.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    if (run_cancel_) run_cancel_();
    if (runner_.joinable()) runner_.join();
    svc_.reset();
    if (store_) (void)store_->Close();
  }

  // The account fake, a logged-in account service and the media CDN.
  void StartFakes() {
    auto f = testing::fakeaccount::Server::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
    fixtures_ = std::make_unique<testing::fakeaccount::GatewayFixtures>(*fake_);
    auto m = testing::fakeaccount::MediaServer::Start();
    ASSERT_TRUE(m) << m.error().message();
    media_ = std::move(*m);
    auto shop = internal::shopauth::Service::NewService(dir_.Path("shop"), fake_->base_url(), fake_->secret(), "");
    ASSERT_TRUE(shop) << shop.error().message();
    shop_ = *shop;
    auto u = shop_->Login("demo", "pa55-w0rd!", "1");
    ASSERT_TRUE(u) << u.error().message();
  }

  // Over the store's queue, or over repo when one is given.
  std::shared_ptr<Downloads> Make(WorkspaceRootFunc root = {},
                                  std::shared_ptr<DouyinDownloadRepository> repo = nullptr) {
    if (!repo) repo = store_->DouyinDownloads();
    auto svc = New(std::move(repo), store_->DouyinAnalyses(), store_->DouyinHotCache(),
                   shop_, opened_.Func(), dir_.Path("data/downloads"), std::move(root),
                   {.referer = "https://douyin.test"});
    EXPECT_TRUE(svc) << svc.error().message();
    svc_ = svc ? svc->downloads : nullptr;
    return svc_;
  }

  // Runs the scheduler until the test ends.
  void RunScheduler() {
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    run_cancel_ = cancel;
    runner_ = std::thread([svc = svc_, ctx] { (void)svc->Run(ctx); });
  }
  void StopScheduler() {
    if (run_cancel_) run_cancel_();
    if (runner_.joinable()) runner_.join();
  }

  // The entry once pred holds for it, or the last one read at the deadline.
  DouyinDownload WaitEntry(const std::string& id, const std::function<bool(const DouyinDownload&)>& pred,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    DouyinDownload last;
    bool held = ::testing::wait::WaitUntil(
        [&] {
          auto got = store_->DouyinDownloads()->Get(ctx_, id);
          if (!got) return false;
          last = *got;
          return pred(last);
        },
        timeout);
    if (!held) ADD_FAILURE() << "entry " << id << " stayed " << last.Status << " " << last.Error;
    return last;
  }
  static bool Ended(const DouyinDownload& d) {
    return d.Status == "done" || d.Status == "failed" || d.Status == "canceled";
  }

  testing::fixtures::TempDir dir_{"douyin"};
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<testing::fakeaccount::Server> fake_;
  std::unique_ptr<testing::fakeaccount::GatewayFixtures> fixtures_;
  std::unique_ptr<testing::fakeaccount::MediaServer> media_;
  std::shared_ptr<internal::shopauth::Service> shop_;
  std::shared_ptr<Downloads> svc_;
  Opened opened_;
  kit::Context ctx_ = kit::Context::Background();
  kit::CancelFunc run_cancel_;
  std::thread runner_;
};

}  // namespace app::douyin
