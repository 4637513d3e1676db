// A column list gives the SELECT text and the positions the reads use, so a
// column added mid-list moves the reads after it.
#include "app/store/columns.h"

#include <gtest/gtest.h>

namespace app::store {
namespace {

constexpr Columns kBefore{"id", "name", "updated_at"};
constexpr Columns kAfter{"id", "added", "name", "updated_at"};

TEST(Columns, ATextAndPositionsFromOneList) {
  EXPECT_EQ(kBefore.Joined(), "id, name, updated_at");
  EXPECT_EQ(kBefore.Placeholders(), "?, ?, ?");
  static_assert(kBefore["id"] == 0 && kBefore["name"] == 1 && kBefore["updated_at"] == 2);
  static_assert(kAfter["name"] == 2 && kAfter["updated_at"] == 3);
  EXPECT_EQ(kAfter.Joined(), "id, added, name, updated_at");
}

}  // namespace
}  // namespace app::store
