// Shared by the notebook service's tests: a service over a real app.db and an
// image folder in a temp folder, with a subscription to its hub and a raw
// connection to plant rows behind it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/note/service.h"
#include "app/store/store.h"
#include "kit/context.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace app::note {

class NoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = dir_.Path("data/app.db");
    auto s = store::Open("sqlite", dsn_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    raw_.SetDSN(dsn_);
    auto svc = Service::New(store_->Notes(), dir_.Path("data/notebook-images"));
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
    auto [q, cancel] = svc_->Subscribe();
    live_ = q;
    cancel_ = cancel;
  }
  void TearDown() override {
    cancel_();
    raw_.Close();
    if (store_) (void)store_->Close();
  }

  // Every change published so far, as JSON.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    while (auto c = live_->TryReceive()) out.push_back(kit::ChangeJSON(*c));
    return out;
  }

  Notebook MakeNotebook(const std::string& title, const std::string& parent = "", bool bare = true) {
    auto nb = svc_->CreateNotebook(ctx_, NotebookInput{.Title = title, .ParentID = parent, .Bare = bare});
    EXPECT_TRUE(nb) << nb.error().message();
    return nb ? *nb : Notebook{};
  }
  NotebookPage MakePage(const std::string& notebook, const std::string& title, const std::string& body = "") {
    auto p = svc_->CreatePage(ctx_, notebook, PageInput{.Title = title, .Body = body});
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : NotebookPage{};
  }

  // Notebook rows written directly, for trees the service would not make.
  void PlantNotebook(const std::string& id, const std::string& parent) {
    raw_.Exec(
        "INSERT INTO notebooks (id, parent_id, title, description, color, mark_color, pinned, created_at, updated_at)"
        " VALUES (?, ?, ?, '', 'yellow', '', 0, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
        {id, parent, id});
  }

  std::string ImageFile(const std::string& folder, const std::string& name) const {
    return dir_.Path("data/notebook-images/" + folder + "/" + name);
  }

  testing::fixtures::TempDir dir_{"note"};
  std::string dsn_;
  std::shared_ptr<store::Store> store_;
  testing::fixtures::RawDB raw_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<kit::ChangeQueue> live_;
  kit::ChangeHub::Cancel cancel_;
  kit::Context ctx_ = kit::Context::Background();
};

// The eight bytes of the PNG signature and some more.
inline std::string PNGBytes(size_t n = 16) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s.resize(std::max<size_t>(n, 8), 'x');
  return s;
}

}  // namespace app::note
