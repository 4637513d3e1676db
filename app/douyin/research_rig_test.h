// The rig of the research tests: the Douyin pieces over a real app.db in a
// temp folder, reaching the fake account service (logged in) through the
// real account Service, and the fake's gateway fixtures and media files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/douyin/analyses.h"
#include "app/douyin/copies.h"
#include "app/douyin/douyin.h"
#include "app/douyin/gateway.h"
#include "app/store/store.h"
#include "internal/shopauth/service.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/gateway.h"
#include "testing/fixtures/tempdir.h"

namespace app::douyin::testrig {

namespace fa = ::testing::fakeaccount;

// Gives each test its own set of Douyin services, wired to a fake account server and to a store
// and media folder in one temp directory. SetUp starts the server, opens the store, logs in to the
// account service and hands the pieces to New; a failed step ends it and the test body does not
// run. Tests then prepare answers through gw_ or Picture, call svc_ and read back what was sent
// through Calls. A derived SetUp has to run this one before it touches svc_.
class Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fa::Server::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
    gw_ = std::make_unique<fa::GatewayFixtures>(*fake_);
    auto st = store::Open("sqlite", dir_.Path("data/app.db"));
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    auto client = internal::shopauth::Client::NewClient(fake_->base_url(), fake_->secret());
    ASSERT_TRUE(client) << client.error().message();
    (*client)->SetASRTiming({std::chrono::milliseconds(10), 120});
    auto shop = internal::shopauth::Service::NewService(dir_.Path("data"), *client, "");
    ASSERT_TRUE(shop) << shop.error().message();
    shop_ = *shop;
    // login_ is read here, so a fixture that wants to start logged out has to clear it before this
    // SetUp runs.
    if (login_) {
      auto u = shop_->Login("demo", "pa55-w0rd!", "1234");
      ASSERT_TRUE(u) << u.error().message();
    }
    auto svc = New(store_->DouyinDownloads(), store_->DouyinAnalyses(), store_->DouyinHotCache(), shop_,
                   [this](const std::string& p) {
                     // Opened takes the same lock, so a path pushed from another thread is never
                     // read halfway.
                     std::lock_guard lk(mu_);
                     opened_.push_back(p);
                     return kit::Status{};
                   },
                   dir_.Path("data/downloads"), nullptr,
                   internal::httpclient::MediaOptions{.referer = "https://douyin.test/"}, clock_);
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
    // Whatever the setup sent to the fake is dropped here, so a test can expect RequestCount() to
    // be 0.
    fake_->ClearJournal();
  }
  void TearDown() override {
    // The store is null if SetUp ended early. A test may also have closed it already, so the
    // result is ignored.
    if (store_) (void)store_->Close();
  }

  // A picture at /media/<name> of the fake.
  void Picture(const std::string& name, const std::string& bytes, const std::string& type, int delay_ms = 0,
               int status = 200) {
    // Captures by copy: the handler runs after Picture has returned, when references to its
    // arguments would dangle.
    fake_->On("GET", "/media/" + name, [=](const fa::Request&) {
      fa::Reply r = fa::Reply::Text(status, bytes, type);
      r.delay = std::chrono::milliseconds(delay_ms);
      r.scramble = false;
      return r;
    });
  }
  std::string MediaURL(const std::string& name) const { return fake_->url("/media/" + name); }
  // The journal's requests to a gateway action.
  std::vector<fa::Request> Calls(const std::string& platform, const std::string& action) const {
    return fake_->RequestsTo(fa::GatewayFixtures::Path(platform, action));
  }
  std::string MediaRoot() const { return dir_.Path("data/douyin-media"); }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

  bool login_ = true;
  ::testing::fixtures::TempDir dir_{"douyin-research"};
  // Members are destroyed in reverse order, so the server, store and services declared from here
  // on go before dir_ does.
  std::unique_ptr<fa::Server> fake_;
  std::unique_ptr<fa::GatewayFixtures> gw_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<internal::shopauth::Service> shop_;
  // Stamps every saved row; a test moves it instead of sleeping.
  std::shared_ptr<kit::ManualClock> clock_ = std::make_shared<kit::ManualClock>();
  Services svc_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  kit::Context ctx_ = kit::Context::Background();
};

}  // namespace app::douyin::testrig
