/*
 * Runs LiveHits against a map of records and an index stub that only logs removals, so both the
 * returned pairs and the effect on the index can be checked. The getter logs the ids it is asked
 * for, which shows a skipped hit was never read. One pass succeeds around a gone record; a second
 * stops at another kind of failure.
 */
#include "app/port/content_index.h"

#include <gtest/gtest.h>

#include <map>

namespace app::port {
namespace {

const kit::Error kGone("record not found");

// Answers nothing; remembers what it was told to forget.
class ForgettingIndex : public ContentIndex {
 public:
  void Reconcile(const std::string&, const std::vector<ContentFile>&, const std::optional<std::string>&) override {}
  void Upsert(const std::string&, const std::vector<ContentFile>&) override {}
  void Remove(const std::vector<std::string>& ids) override { removed.insert(removed.end(), ids.begin(), ids.end()); }
  void Drop() override {}
  kit::Result<std::vector<ContentHit>> Search(const kit::Context&, std::string_view, int) override {
    return std::vector<ContentHit>{};
  }
  std::vector<std::string> removed;
};

TEST(LiveHits, ForgetsGoneRecordsSkipsKnownOnesAndStopsOnOtherFailures) {
  std::map<std::string, std::string> records = {{"a", "A"}, {"c", "C"}, {"d", "D"}};
  std::vector<std::string> read;
  std::function<kit::Result<std::string>(const std::string&)> get = [&](const std::string& id)
      -> kit::Result<std::string> {
    read.push_back(id);
    if (id == "broken") return kit::Fail("disk I/O error");
    auto it = records.find(id);
    // Wraps kGone under a different message, so the match has to come from Is and not from equal
    // text.
    if (it == records.end()) return kit::Fail(kit::Error("record not found: " + id, {kGone}));
    return it->second;
  };
  std::vector<ContentHit> hits = {{"a", "…a…"}, {"gone", "x"}, {"c", "…c…"}, {"d", "…d…"}};
  ForgettingIndex index;
  // "c" has a record, so only skip can keep it out of the result.
  auto live = LiveHits<std::string>(index, hits, get, kGone, [](const std::string& id) { return id == "c"; });
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].first, "A");
  EXPECT_EQ((*live)[0].second.Snippet, "…a…");
  EXPECT_EQ((*live)[1].first, "D");
  EXPECT_EQ(index.removed, std::vector<std::string>{"gone"});
  EXPECT_EQ(read, (std::vector<std::string>{"a", "gone", "d"}));

  ForgettingIndex other;
  // "gone" stands behind "broken", so an empty removed list shows the loop ended first.
  auto failed = LiveHits<std::string>(other, {{"a", ""}, {"broken", ""}, {"gone", ""}}, get, kGone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk I/O error");
  EXPECT_TRUE(other.removed.empty());
}

}  // namespace
}  // namespace app::port
