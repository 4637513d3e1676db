// Entity links: the canonical ends of NormalizeEntityEnds, and the link
// storage on a real app.db (either-end lookups, replacement and retargeting
// all or nothing, unique ends).
#include "app/store/graph.h"

#include <gtest/gtest.h>

#include "app/store/testutil_test.h"
#include "kit/text.h"

namespace app::store {
namespace {

// Each pair is normalized as given and again with its ends exchanged, and both results must agree.
// That is what lets a link be found as the same pair whichever end was named first.
TEST(NormalizeEntityEnds, PutsTheSmallerKeyFirstWhateverTheOrderGiven) {
  struct Case {
    std::vector<std::string> first, second;
    bool swapped;  // the second end becomes A
  };
  // The pairs are decided by kind, then id, then aux, compared as bytes and not as numbers: aux
  // "10" is smaller than "2" because '1' comes before '2', so in that row the ends swap.
  for (const auto& c : std::vector<Case>{
           {{"notebook_page", "P", "N"}, {"plan_item", "X", ""}, false},
           {{" plan_item\t", "X", ""}, {"notebook_page", "P", "N"}, true},
           {{"k", "b", ""}, {"k", "a", ""}, true},
           {{"k", "a", "2"}, {"k", "a", "10"}, true},
           {{"k", "a", "x"}, {"k", "a", ""}, true},  // the shorter aux is the smaller
           {{"k", "Z", ""}, {"k", "a", ""}, false},  // upper case before lower case
           {{"k", "a", ""}, {"k", "9", ""}, true},   // digits before letters
           {{"k", "abc", ""}, {"k", "ab", ""}, true},
           {{"a", "bc", ""}, {"ab", "c", ""}, false},  // NUL after "a" is below "b"
           {{"k", "\xc3\xa9", ""}, {"k", "z", ""}, true},  // bytes compare unsigned
       }) {
    auto l = NormalizeEntityEnds(c.first[0], c.first[1], c.first[2], c.second[0], c.second[1], c.second[2]);
    ASSERT_TRUE(l) << c.first[1];
    // Picks the ends expected as A and B, so the same checks serve swapped and unswapped rows.
    const auto& a = c.swapped ? c.second : c.first;
    const auto& b = c.swapped ? c.first : c.second;
    // Only a kind in the table carries blanks, so only the kinds are trimmed for the comparison.
    EXPECT_EQ(l->AKind, kit::TrimSpace(a[0])) << c.first[1];
    EXPECT_EQ(l->AID, a[1]);
    EXPECT_EQ(l->AAux, a[2]);
    EXPECT_EQ(l->BKind, kit::TrimSpace(b[0]));
    EXPECT_EQ(l->BID, b[1]);
    EXPECT_EQ(l->BAux, b[2]);
    // Normalizing sets the ends only; the id is left for the caller to fill in.
    EXPECT_TRUE(l->ID.empty());
    auto back = NormalizeEntityEnds(c.second[0], c.second[1], c.second[2], c.first[0], c.first[1], c.first[2]);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->AID, l->AID);
    EXPECT_EQ(back->AAux, l->AAux);
    EXPECT_EQ(back->BID, l->BID);
  }
}

TEST(NormalizeEntityEnds, RefusesMissingEndsAndSelfLinks) {
  // The third row's kind is U+3000, the ideographic space, which counts as blank. The last row
  // shows that an aux does not make up for a missing id.
  for (const auto& ends : std::vector<std::vector<std::string>>{
           {"", "a", "", "k", "b", ""}, {"k", " ", "", "k", "b", ""}, {"k", "a", "", "\u3000", "b", ""},
           {"k", "a", "", "k", "", "x"}}) {
    auto l = NormalizeEntityEnds(ends[0], ends[1], ends[2], ends[3], ends[4], ends[5]);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "entity link ends are required");
  }
  // The second pair becomes equal only after trimming, so the test for a self link has to come
  // after it.
  for (const auto& ends : std::vector<std::vector<std::string>>{{"k", "a", "", "k", "a", ""},
                                                               {"k", "a", " n ", "k ", "a", "n"}}) {
    auto l = NormalizeEntityEnds(ends[0], ends[1], ends[2], ends[3], ends[4], ends[5]);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), ErrEntityLinkSelf);
  }
  // The aux is part of an end: two different aux values of the same page are two objects and may
  // be linked.
  EXPECT_TRUE(NormalizeEntityEnds("notebook_page", "p", "n1", "notebook_page", "p", "n2"));
}

class GraphTest : public AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    graph_ = store_->Graph();
  }
  // Builds a link with its ends exactly as passed, without normalizing them, and with both times
  // set to the same moment.
  static EntityLink Link(const std::string& id, const std::string& ak, const std::string& ai, const std::string& aa,
                         const std::string& bk, const std::string& bi, const std::string& ba, int at = 0) {
    return EntityLink{id, ak, ai, aa, bk, bi, ba, "label " + id, At(at), At(at)};
  }
  // Keeps the order of the list, so comparing the result also checks the sorting.
  static std::vector<std::string> IDs(const std::vector<EntityLink>& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.ID);
    return out;
  }
  std::shared_ptr<GraphRepository> graph_;
};

TEST_F(GraphTest, LinksAreFoundFromEitherEndOldestFirst) {
  EXPECT_TRUE(graph_->ListLinks(ctx_)->empty());
  EXPECT_TRUE(graph_->ListLinksForNode(ctx_, "notebook_page", "p", "n")->empty());
  // l2 has the page at its A end and l1 at its B end. l0 does not touch the given end at all, yet
  // it is stored: the links passed in are not filtered by the end being replaced.
  ASSERT_TRUE(graph_->ReplaceLinksForNode(
      ctx_, "notebook_page", "p", "n",
      {Link("l2", "notebook_page", "p", "n", "plan_item", "x", "", 1),
       Link("l1", "archive_entry", "e", "", "notebook_page", "p", "n", 1),
       Link("l0", "notebook_page", "p", "", "plan_item", "y", "", 0)}));  // empty aux: another end
  // l0 is oldest. l1 and l2 have the same time and were passed as l2, l1, so their order here
  // comes from the id.
  EXPECT_EQ(IDs(*graph_->ListLinks(ctx_)), (std::vector<std::string>{"l0", "l1", "l2"}));
  EXPECT_EQ(IDs(*graph_->ListLinksForNode(ctx_, "notebook_page", "p", "n")), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(IDs(*graph_->ListLinksForNode(ctx_, "notebook_page", "p", "")), (std::vector<std::string>{"l0"}));
  EXPECT_EQ(IDs(*graph_->ListLinksForNode(ctx_, "plan_item", "x", "")), (std::vector<std::string>{"l2"}));
  auto l = graph_->ListLinks(ctx_);
  EXPECT_EQ((*l)[1].Label, "label l1");
}

TEST_F(GraphTest, ReplacingIsAllOrNothing) {
  ASSERT_TRUE(graph_->ReplaceLinksForNode(ctx_, "plan_item", "x", "",
                                          {Link("from_other", "notebook_page", "p", "n", "plan_item", "x", "")}));
  ASSERT_TRUE(graph_->ReplaceLinksForNode(ctx_, "notebook_page", "q", "n",
                                          {Link("keep", "notebook_page", "q", "n", "plan_item", "z", ""),
                                           Link("unrelated", "k", "1", "", "k", "2", "")}));
  // d1 and d2 differ only in id, so the second breaks the uniqueness of the ends. The whole call
  // must then be undone, including d1 and the removal of "keep".
  auto dup = graph_->ReplaceLinksForNode(ctx_, "notebook_page", "q", "n",
                                         {Link("d1", "notebook_page", "q", "n", "plan_item", "w", ""),
                                          Link("d2", "notebook_page", "q", "n", "plan_item", "w", "")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrEntityLinkExists);
  // The ends are new this time, but the id belongs to a link of another node. A taken id gives the
  // same error as taken ends.
  auto taken_id = graph_->ReplaceLinksForNode(ctx_, "notebook_page", "q", "n",
                                              {Link("from_other", "notebook_page", "q", "n", "plan_item", "v", "")});
  ASSERT_FALSE(taken_id);
  EXPECT_EQ(taken_id.error(), ErrEntityLinkExists);
  // Still holds the link from before the two failed calls.
  EXPECT_EQ(IDs(*graph_->ListLinksForNode(ctx_, "notebook_page", "q", "n")), (std::vector<std::string>{"keep"}));
  // An empty list removes the links saved from the other side too.
  ASSERT_TRUE(graph_->ReplaceLinksForNode(ctx_, "notebook_page", "p", "n", {}));
  // "from_other" was saved for the plan item, but its other end is the page that was just cleared,
  // so it is gone from this side too.
  EXPECT_TRUE(graph_->ListLinksForNode(ctx_, "plan_item", "x", "")->empty());
  EXPECT_EQ(IDs(*graph_->ListLinks(ctx_)), (std::vector<std::string>{"keep", "unrelated"}));
}

TEST_F(GraphTest, RetargetingRewritesOnlyTheAuxOnBothSides) {
  ASSERT_TRUE(graph_->ReplaceLinksForNode(ctx_, "notebook_page", "p", "old",
                                          {Link("a_side", "notebook_page", "p", "old", "plan_item", "x", "", 1),
                                           Link("b_side", "archive_entry", "e", "", "notebook_page", "p", "old", 2)}));
  // Retargeting an end that no link has succeeds and changes nothing.
  ASSERT_TRUE(graph_->RetargetAux(ctx_, "notebook_page", "ghost", "old", "new"));  // nothing matches
  ASSERT_TRUE(graph_->RetargetAux(ctx_, "notebook_page", "p", "old", "new"));
  auto l = graph_->ListLinks(ctx_);
  ASSERT_EQ(l->size(), 2u);
  // One call reaches the page where it is the A end and where it is the B end.
  EXPECT_EQ((*l)[0].AAux, "new");
  EXPECT_EQ((*l)[1].BAux, "new");
  EXPECT_EQ((*l)[1].Label, "label b_side");
  // A retarget does not count as an update of the link; its time stays as saved.
  EXPECT_EQ((*l)[1].UpdatedAt, At(2));

  // A rewrite onto ends that are already stored fails at its step and changes nothing.
  ASSERT_TRUE(graph_->ReplaceLinksForNode(ctx_, "notebook_page", "p", "third",
                                          {Link("clash", "notebook_page", "p", "third", "plan_item", "x", "")}));
  // Turning "new" into "third" would give a_side the same six end values as "clash", which the
  // unique index refuses.
  auto st = graph_->RetargetAux(ctx_, "notebook_page", "p", "new", "third");
  ASSERT_FALSE(st);
  // The letter after "links" names the side being rewritten, here the A ends, where the clash is.
  EXPECT_TRUE(st.error().message().starts_with("retarget entity links a notebook_page:p: ")) << st.error().message();
  // Both links keep the old aux, so nothing of the failed call remains on either side.
  EXPECT_EQ(IDs(*graph_->ListLinksForNode(ctx_, "notebook_page", "p", "new")),
            (std::vector<std::string>{"a_side", "b_side"}));
}

TEST_F(GraphTest, TimesWithAnOffsetReadBackInUTC) {
  EntityLink l = Link("l", "k", "1", "", "k", "2", "");
  // 08:00 at +08:00 is midnight UTC, which is the text expected in the column.
  l.CreatedAt = *kit::ParseRFC3339("2025-01-02T08:00:00+08:00");
  ASSERT_TRUE(graph_->ReplaceLinksForNode(ctx_, "k", "1", "", {l}));
  EXPECT_EQ(raw_.Text("SELECT created_at FROM entity_links"), "2025-01-02T00:00:00Z");
  auto got = graph_->ListLinks(ctx_);
  // The same moment is read back, but the offset it was given with is not kept.
  EXPECT_EQ((*got)[0].CreatedAt, l.CreatedAt);
  EXPECT_EQ((*got)[0].CreatedAt.offset_sec, 0);
  // One unreadable time makes the whole listing fail instead of leaving the row out, and the
  // message names the column and the text found there.
  raw_.Exec("UPDATE entity_links SET updated_at = 'never'");
  auto bad = graph_->ListLinks(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse entity link updated_at \"never\": "));
}

}  // namespace
}  // namespace app::store
