// Shared by the kanban tests: a service over a fresh app.db in a temp
// folder, a live subscription, and small helpers to read its changes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/kanban/service.h"
#include "app/store/store.h"
#include "kit/context.h"
#include "testing/fixtures/tempdir.h"

namespace app::kanban {

class KanbanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open("sqlite", dir_.Path("app.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    repo_ = store_->Kanban();
    auto svc = Service::New(repo_);
    ASSERT_TRUE(svc);
    svc_ = *svc;
    auto [q, cancel] = svc_->Subscribe();
    live_ = q;
    cancel_ = cancel;
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (store_) (void)store_->Close();
  }

  // Every change buffered so far, as "type board_id".
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    while (auto c = live_->TryReceive()) out.push_back(c->Type + " " + std::string(c->ID("board_id")));
    return out;
  }

  KanbanBoard NewBoard(const std::string& title = "Board") {
    auto b = svc_->Create(ctx_, title);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    return b ? *b : KanbanBoard{};
  }

  // A column on board b with the given cards (title, done), in order.
  KanbanColumn NewColumn(const KanbanBoard& b, const std::vector<std::pair<std::string, bool>>& cards,
                         const std::string& title = "Col") {
    auto c = svc_->CreateColumn(ctx_, b.ID, ColumnInput{title, "white", 10, 10, 300, 0, false});
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return {};
    for (const auto& [t, done] : cards) {
      auto i = svc_->CreateItem(ctx_, c->ID, ItemInput{t, done, "white", false});
      EXPECT_TRUE(i) << (i ? "" : i.error().message());
    }
    return *c;
  }

  // "title:index" of the column's cards in display order, with "+" for done.
  std::string Order(const std::string& column_id) {
    auto items = repo_.Items->ListItems(ctx_, column_id);
    std::string out;
    for (const auto& i : *items) {
      if (!out.empty()) out += " ";
      out += i.Title + (i.Done ? "+" : "") + std::to_string(i.SortIndex);
    }
    return out;
  }

  std::string ItemID(const std::string& column_id, const std::string& title) {
    auto items = repo_.Items->ListItems(ctx_, column_id);
    for (const auto& i : *items) {
      if (i.Title == title) return i.ID;
    }
    return "";
  }

  testing::fixtures::TempDir dir_{"kanban"};
  std::shared_ptr<store::Store> store_;
  store::KanbanRepositories repo_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<kit::ChangeQueue> live_;
  kit::ChangeHub::Cancel cancel_;
  kit::Context ctx_ = kit::Context::Background();
};

}  // namespace app::kanban
