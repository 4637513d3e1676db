/*
 * Tests tag resolution against a real knowledge store, and the trash helpers on plain values. The
 * store test seeds one tag, resolves a mixed list of names, then checks both the returned ids and
 * the tags stored.
 */
#include "app/filetree/meta.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/store/errors.h"
#include "app/store/knowledge.h"
#include "app/store/store.h"
#include "kit/json.h"
#include "testing/fixtures/tempdir.h"

namespace app::filetree {
namespace {

TEST(ResolveTagNames, ReusesAndCreatesTagsOnceEachInTheOrderNamed) {
  testing::fixtures::TempDir dir("filetree");
  auto st = store::Open("sqlite", dir.Path("app.db"));
  ASSERT_TRUE(st) << st.error().message();
  auto repo = (*st)->Knowledge().Tags;
  kit::Context ctx = kit::Context::Background();
  kit::Time at = kit::Now().UTC();
  ASSERT_TRUE(repo->CreateTag(ctx, Tag{"t-work", "work", at, at}));

  // " new " creates a tag, "work" finds the seeded one, and the blanks and the second "new" are
  // skipped. "Work" differs in case and gets its own tag, making three ids.
  auto ids = ResolveTagNames(ctx, *repo, store::ErrKnowledgeTagNotFound, {" new ", "work", "", "new", "  ", "Work"}, at);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[1], "t-work");
  auto tags = repo->ListTags(ctx);
  ASSERT_TRUE(tags);
  std::vector<std::string> names;
  for (const Tag& t : *tags) {
    names.push_back(t.Name);
    if (t.Name == "new") {
      EXPECT_EQ(t.ID, (*ids)[0]);
      EXPECT_EQ(t.CreatedAt, at);
    }
    if (t.Name == "Work") {
      EXPECT_EQ(t.ID, (*ids)[2]);
    }
  }
  // Sorting by bytes puts "Work" before "new" and "work", whatever order the listing gave the two
  // that differ only in case.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Work", "new", "work"}));

  // A failure other than the tree's not-found error is returned as it is.
  auto wrong = ResolveTagNames(ctx, *repo, store::ErrArchiveTagNotFound, {"fresh"}, at);
  ASSERT_FALSE(wrong);
  // The store's error does not match the one passed in, so it comes back and no tag is created.
  EXPECT_TRUE(wrong.error().Is(store::ErrKnowledgeTagNotFound));
  ASSERT_TRUE((*st)->Close());
}

TEST(TrashTags, KeepOnlyLiveTagsAndStoreTimesInUTC) {
  // 16:15:30.5 at +08:00 is 08:15:30.5 in UTC, the text expected below.
  kit::Time at = *kit::ParseRFC3339("2025-03-01T16:15:30.5+08:00");
  std::vector<Tag> tags = {{"a", "A", at, at}, {"gone", "G", at, at}, {"b", "B", at, at}};
  EXPECT_EQ(kit::Dump(TrashTagsJSON({tags[0]})),
            R"([{"ID":"a","Name":"A","CreatedAt":"2025-03-01T08:15:30.5Z","UpdatedAt":"2025-03-01T08:15:30.5Z"}])");
  // The live list is in the opposite order, showing that the result follows tags and not live.
  KeepLiveTags({{"b", "B", at, at}, {"a", "A", at, at}}, tags);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].ID, "a");
  EXPECT_EQ(tags[1].ID, "b");
}

}  // namespace
}  // namespace app::filetree
