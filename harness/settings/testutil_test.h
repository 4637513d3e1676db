// Shared fixture of the model settings tests: a fresh agent.db in a temp
// folder of its own, the service over its repositories, a fake catalogue of
// preset models, a raw connection to plant stored values, and the captured log.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "harness/persist/engine.h"
#include "harness/persist/models.h"
#include "harness/persist/settings.h"
#include "harness/settings/service.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace harness::settings::testing {

// A catalogue held in memory; Catalog answers the current one (or the set
// error) and counts the calls.
class FakePresets : public PresetSource {
 public:
  kit::Result<PresetCatalog> Catalog(const kit::Context& ctx) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (err_) return kit::Fail(*err_);
    return catalog_;
  }
  void Set(PresetCatalog c) {
    std::lock_guard lock(mu_);
    catalog_ = std::move(c);
  }
  void SetError(kit::Error e) {
    std::lock_guard lock(mu_);
    err_ = std::move(e);
  }
  void ClearError() {
    std::lock_guard lock(mu_);
    err_.reset();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards the fields below
  PresetCatalog catalog_;
  std::optional<kit::Error> err_;
  int calls_ = 0;
};

// A logged-in catalogue of two hosted models.
inline PresetCatalog TwoPresets(std::string key = " sk-shared-1234 ") {
  return PresetCatalog{std::move(key),
                       " https://gw.example/api/v1 ",
                       {PresetModel{" Hosted Four ", " gpt-4o ", "responses", 128000},
                        PresetModel{"Hosted Mini", "mini", "completions", 0}}};
}

// A custom model that passes every check.
inline persist::LLMModel ValidModel(std::string name = "Local") {
  persist::LLMModel m;
  m.name = std::move(name);
  m.openai_api_key = "sk-custom-abcdef";
  m.openai_model = "qwen";
  m.openai_base_url = "http://127.0.0.1:9/v1";
  m.chat_mode = "completions";
  m.extra_body = "{}";
  m.max_steps = 40;
  m.context_window = 32000;
  return m;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = tmp_.Path("data/agent.db");
    raw_.SetDSN(dsn_);
    auto e = persist::Open("", dsn_);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    auto s = New(engine_->Settings(), engine_->Models());
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
    presets_ = std::make_shared<FakePresets>();
    log_.Start();
  }
  void TearDown() override {
    log_.Stop();
    svc_.reset();
    raw_.Close();
    if (engine_) (void)engine_->Close();
  }

  void Attach(PresetCatalog c = TwoPresets()) {
    presets_->Set(std::move(c));
    svc_->SetPresetSource(presets_);
  }

  persist::LLMModel Create(persist::LLMModel m = ValidModel()) {
    auto r = svc_->CreateModel(ctx_, std::move(m));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : persist::LLMModel{};
  }

  std::string StoredDefault() {
    auto s = engine_->Settings()->Get(ctx_);
    if (!s) return "<" + s.error().message() + ">";
    return s->default_model_id;
  }

  ::testing::fixtures::TempDir tmp_{"settings"};
  std::string dsn_;
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<FakePresets> presets_;
  ::testing::fixtures::RawDB raw_;  // plants stored values behind the service
  kit::Context ctx_ = kit::Context::Background();
  ::testing::fixtures::LogCapture log_{::testing::fixtures::LogCapture::kLater};
};

}  // namespace harness::settings::testing
