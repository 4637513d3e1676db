#include "kit/error.h"

#include <gtest/gtest.h>

#include "kit/id.h"

namespace kit {
namespace {

const Error kErrNotFound("not found");

TEST(Error, IsFindsSentinelThroughChains) {
  Error wrapped = Wrap(Wrap(kErrNotFound, "load {}", "x"), "sync session {}", 7);
  EXPECT_EQ(wrapped.message(), "sync session 7: load x: not found");
  EXPECT_TRUE(Is(wrapped, kErrNotFound));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("not found"), kErrNotFound));
  // Two causes, as in "%w: %w".
  Error other("other");
  Error both(fmt::format("{}: {}", other, kErrNotFound), {other, kErrNotFound});
  EXPECT_TRUE(Is(both, other));
  EXPECT_TRUE(Is(both, kErrNotFound));
  Error copy = kErrNotFound;
  EXPECT_TRUE(copy == kErrNotFound);
}

TEST(Error, KindFollowsTheChainUnlessAWrapNamesItsOwn) {
  const Error missing = Error::NotFound("notebook not found");
  struct Case {
    Error err;
    ErrorKind want;
  } cases[] = {
      {Error("plain"), ErrorKind::kUnspecified},
      {missing, ErrorKind::kNotFound},
      {Wrap(Wrap(missing, "load"), "sync"), ErrorKind::kNotFound},
      {Error(ErrorKind::kConflict, "sync: notebook not found", {missing}), ErrorKind::kConflict},
      // The first cause with a kind wins, depth first.
      {Error("a: b", {Wrap(Error("x"), "y"), Error::Internal("disk")}), ErrorKind::kInternal},
      {Errorf(ErrorKind::kInvalid, "{} is required", "name"), ErrorKind::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.kind(), c.want) << c.err.message();
  // A kind is no identity: the same kind and text is another error.
  EXPECT_FALSE(Is(Error::NotFound("notebook not found"), missing));
}

TEST(Error, HasKindLooksThroughWrapsThatNameTheirOwn) {
  const Error full = Error::DiskFull("write x: no space left on device");
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {full, true},
      {Wrap(full, "save"), true},
      // A wrap of its own kind hides the kind, not the full disk.
      {Error(ErrorKind::kInvalid, "create notebook: disk", {Wrap(full, "insert")}), true},
      {Error("a: b", {Error::Internal("x"), Wrap(full, "y")}), true},
      {Error::Internal("database or disk is full"), false},
      {Error("plain"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.HasKind(ErrorKind::kDiskFull), c.want) << c.err.message();
}

TEST(NewID, Is32LowerHexAndUnique) {
  std::string a = NewID(), b = NewID();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kit
