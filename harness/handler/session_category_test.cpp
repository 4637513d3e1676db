// Route tests of the instance categories: the category tree and filing
// instances, checked in the answers, in storage and in the live instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/core/session.h"
#include "harness/history/service.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "kit/timefmt.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

// Runs the category routes against a server started anew for each test. Helpers create categories
// and instances and read them back, so that a test can compare an answer with what a later read
// shows. Instances exist twice, live in the runtime and as rows in history, and CategoryOf reads
// both so that a change reaching only one of them is noticed. The tests cover creating, renaming,
// colouring, moving, deleting and filing.
class CategoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(s_);
  }

  // A category's JSON; fails the test unless it was created.
  kit::JSON Create(const std::string& title, const std::string& parent = "", const std::string& color = "") {
    auto [st, body] = s_->Call("POST", "/api/session-categories",
                               kit::JSON{{"title", title}, {"parent_id", parent}, {"color", color}});
    EXPECT_EQ(st, 200) << body;
    return body;
  }

  // Takes the body as raw text, for bodies that are empty or hold wrong types. An answer that is
  // not JSON comes back as null beside its status.
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target, const std::string& body) {
    auto r = s_->Do(method, target, body);
    auto parsed = kit::ParseJSON(r.body);
    return {r.status, parsed ? *parsed : kit::JSON()};
  }

  kit::JSON List() {
    auto [st, body] = s_->Call("GET", "/api/session-categories");
    EXPECT_EQ(st, 200) << body;
    return body;
  }

  // Reads through the list route, so it shows the stored state and not an earlier answer. An
  // unknown id gives null, which tests compare with nullptr.
  kit::JSON Find(const std::string& id) {
    for (const auto& c : List()) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }

  // A live instance, written to history unless unsaved is asked for. Its
  // model is never called.
  std::string Instance(bool stored = true) {
    // The model is added once per test, on the first instance, and serves the later ones.
    if (model_id_.empty()) {
      model_id_ = s_->AddModel("http://127.0.0.1:9/v1");
    }
    auto inst = s_->services().runtime->Create("", "Filed", "");
    EXPECT_TRUE(inst) << (inst ? "" : inst.error().message());
    // EXPECT_TRUE does not stop the function, so this return prevents reading an instance that was
    // not created.
    if (!inst) return "";
    // Without this sync the instance lives only in the runtime, which is the state the unsaved
    // case needs.
    if (stored) {
      auto sess = s_->services().runtime->Host().LoadSession(inst->ID);
      EXPECT_TRUE(sess);
      if (sess) {
        EXPECT_TRUE(s_->services().history->Sync(*sess));
      }
    }
    return inst->ID;
  }

  // The instance's category in memory and in storage.
  std::pair<std::string, std::string> CategoryOf(const std::string& id) {
    auto snap = s_->services().runtime->Get(id);
    EXPECT_TRUE(snap);
    auto stored = s_->services().history->Get(kit::Context::Background(), id);
    EXPECT_TRUE(stored);
    // The placeholder matches no category id and not the empty text either, so a lost copy cannot
    // pass as an instance without a category.
    return {snap ? snap->Instance.CategoryID : "<missing>", stored ? stored->session.category_id : "<missing>"};
  }

  std::unique_ptr<testing::apiserver::Server> s_;
  // Empty until the first instance is made.
  std::string model_id_;
};

TEST_F(CategoryRoutes, CreateNestedAndListNewestFirst) {
  auto [st0, none] = s_->Call("GET", "/api/session-categories");
  ASSERT_EQ(st0, 200);
  // With no categories the answer is an empty array, not null.
  EXPECT_EQ(none, kit::JSON::array());

  // The spaces around title, colour and parent id are there to be trimmed; the checks below expect
  // the bare values.
  kit::JSON a = Create("  Work  ", "", " mint ");
  kit::JSON b = Create("Clients", a["id"]);
  kit::JSON c = Create("Acme", " " + b["id"].get<std::string>() + " ", "rose");

  // Exactly six members, so an added or dropped one fails here.
  EXPECT_EQ(a.size(), 6u) << a;
  EXPECT_EQ(a["title"], "Work");
  EXPECT_EQ(a["color"], "mint");
  EXPECT_EQ(a["parent_id"], "");
  const std::string id = a["id"];
  EXPECT_EQ(id.size(), 32u);
  // Together with the length, this pins the id to 32 lowercase hexadecimal digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(a["created_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(a["created_at"], a["updated_at"]);
  EXPECT_EQ(b["parent_id"], a["id"]);
  EXPECT_EQ(c["parent_id"], b["id"]);
  EXPECT_EQ(c["color"], "rose");

  // Created as a, b, c and listed as c, b, a; the order follows creation, not the tree.
  EXPECT_EQ(List(), (kit::JSON{c, b, a}));
}

TEST_F(CategoryRoutes, CreateRefusesBadInput) {
  std::string chinese;
  // Eighty characters of three bytes each make 240 bytes, so this title passes only if the limit
  // counts characters.
  for (int i = 0; i < 80; ++i) chinese += "分";
  EXPECT_EQ(Create(chinese)["title"], chinese);

  struct Case {
    std::string body;
    // The whole error text is compared, not just its beginning.
    std::string error;
  } cases[] = {
      {R"({"title":"   "})", "category title is required"},
      {"", "category title is required"},
      {R"({"title":")" + std::string(81, 'x') + R"("})", "category title must be at most 80 characters"},
      {R"({"title":")" + chinese + R"(分"})", "category title must be at most 80 characters"},
      {R"({"title":"ok","color":"Mint"})", "unknown mark color Mint"},
      {R"({"title":"ok","color":"teal"})", "unknown mark color teal"},
      {R"({"title":"ok","parent_id":"nope"})", "session category nope not found"},
  };
  // The cases include a blank title, an empty body, 81 characters in one-byte and three-byte form,
  // a known colour in the wrong case, an unknown colour and an unknown parent.
  for (const auto& c : cases) {
    auto [st, body] = Call("POST", "/api/session-categories", c.body);
    EXPECT_EQ(st, 400) << c.body;
    EXPECT_EQ(body["error"], c.error) << c.body;
  }
  auto [st, body] = Call("POST", "/api/session-categories", R"({"title":7})");
  EXPECT_EQ(st, 400);
  // Only the start is checked, as the rest of the message comes from the decoder.
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("decode json: ")) << body;
  // The one category left is the eighty-character title, so the refused bodies stored nothing.
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(CategoryRoutes, RenameChangesOnlyTheTitle) {
  kit::JSON parent = Create("Parent");
  kit::JSON cat = Create("Draft", parent["id"], "sky");
  const std::string path = "/api/session-categories/" + cat["id"].get<std::string>();

  // Colour and parent are sent with new values on purpose; the answer must still show sky and the
  // old parent.
  auto [st, renamed] =
      s_->Call("PATCH", path, kit::JSON{{"title", "  Final  "}, {"color", "red"}, {"parent_id", ""}});
  ASSERT_EQ(st, 200) << renamed;
  EXPECT_EQ(renamed["title"], "Final");
  EXPECT_EQ(renamed["color"], "sky");
  EXPECT_EQ(renamed["parent_id"], parent["id"]);
  EXPECT_EQ(renamed["created_at"], cat["created_at"]);
  // Compared as times, since text order can mislead: "00.5Z" sorts before "00Z" although it is
  // later.
  EXPECT_GT(*kit::ParseRFC3339(renamed["updated_at"].get<std::string>()),
            *kit::ParseRFC3339(cat["updated_at"].get<std::string>()));
  // The stored category must equal the answer in every member, the new update time included.
  EXPECT_EQ(Find(cat["id"]), renamed);

  struct Case {
    std::string path;
    std::string body;
    std::string error;
  } cases[] = {
      {path, R"({"title":""})", "category title is required"},
      {path, R"({"title":")" + std::string(81, 'y') + R"("})", "category title must be at most 80 characters"},
      {"/api/session-categories/zzz", R"({"title":"x"})", "session category zzz not found"},
  };
  for (const auto& c : cases) {
    auto [cst, body] = Call("PATCH", c.path, c.body);
    EXPECT_EQ(cst, 400) << c.body;
    EXPECT_EQ(body["error"], c.error) << c.body;
  }
  // The title from the accepted rename is still there after the refusals.
  EXPECT_EQ(Find(cat["id"])["title"], "Final");
}

TEST_F(CategoryRoutes, ColourTakesOnlyMarkColours) {
  kit::JSON cat = Create("Painted");
  const std::string path = "/api/session-categories/" + cat["id"].get<std::string>() + "/color";
  struct Case {
    std::string path;
    std::string color;
    int status;
    // Which of the two it is depends on status: the colour for 200, the error for 400.
    std::string want;  // the colour, or the error
  } cases[] = {
      {path, "lavender", 200, "lavender"},
      {path, "  gray ", 200, "gray"},
      {path, "Sky", 400, "unknown mark color Sky"},
      {path, "pink", 400, "unknown mark color pink"},
      {path, "", 200, ""},
      {"/api/session-categories/zzz/color", "red", 400, "session category zzz not found"},
  };
  // Order matters: the cases act on the same category in turn, and the accepted empty colour comes
  // last, so the colour must be empty afterwards.
  for (const auto& c : cases) {
    auto [st, body] = s_->Call("PUT", c.path, kit::JSON{{"color", c.color}});
    EXPECT_EQ(st, c.status) << c.color;
    EXPECT_EQ(c.status == 200 ? body["color"] : body["error"], c.want) << c.color;
  }
  EXPECT_EQ(Find(cat["id"])["color"], "");
}

TEST_F(CategoryRoutes, MoveKeepsTheTreeFreeOfCycles) {
  // Builds the chain A, B, C, each under the one before; the declarators run left to right, so a
  // parent's id is ready when its child is created. X stands apart as another top-level category.
  const std::string a = Create("A")["id"], b = Create("B", a)["id"], c = Create("C", b)["id"];
  const std::string x = Create("X")["id"];
  auto move = [&](const std::string& id, const std::string& parent) {
    return s_->Call("POST", "/api/session-categories/" + id + "/move", kit::JSON{{"parent_id", parent}});
  };
  // A may not go under its child B, its grandchild C or itself, even when its own id is padded
  // with spaces. The last two cases name an id that does not exist, once as parent and once as the
  // category to move.
  struct Case {
    std::string id, parent, error;
  } refused[] = {
      {a, c, "category cannot move into its child"},
      {a, b, "category cannot move into its child"},
      {a, a, "category cannot be its own parent"},
      {a, " " + a + " ", "category cannot be its own parent"},
      {a, "nope", "session category nope not found"},
      {"nope", a, "session category nope not found"},
  };
  for (const auto& r : refused) {
    auto [st, body] = move(r.id, r.parent);
    EXPECT_EQ(st, 400) << r.id << " under " << r.parent;
    EXPECT_EQ(body["error"], r.error) << r.id << " under " << r.parent;
  }
  // A is still at the top after all the refusals.
  EXPECT_EQ(Find(a)["parent_id"], "");

  // Moving C to the top takes it out of A's subtree, which the third move relies on.
  auto [st1, top] = move(c, "");
  ASSERT_EQ(st1, 200) << top;
  EXPECT_EQ(top["id"], c);
  EXPECT_EQ(top["parent_id"], "");
  auto [st2, under] = move(a, " " + x + " ");
  ASSERT_EQ(st2, 200) << under;
  EXPECT_EQ(under["parent_id"], x);
  // C left A's subtree, so A may now go under C.
  auto [st3, again] = move(a, c);
  EXPECT_EQ(st3, 200) << again;
  EXPECT_EQ(Find(a)["parent_id"], c);
  // B was never moved itself and still hangs under A: a move carries the subtree along.
  EXPECT_EQ(Find(b)["parent_id"], a);
}

TEST_F(CategoryRoutes, DeleteMovesChildrenAndInstancesToTheParent) {
  const std::string a = Create("A")["id"], b = Create("B", a)["id"], c = Create("C", b)["id"];
  // Stored instances, because deletion must change the live copy and the row alike.
  std::string i1 = Instance(), i2 = Instance(), other = Instance();
  for (const auto& id : {i1, i2}) {
    auto [st, body] = s_->Call("PUT", "/api/instances/" + id + "/category", kit::JSON{{"category_id", b}});
    ASSERT_EQ(st, 200) << body;
  }
  // Filed in C, below the category about to be deleted, to show that only instances directly in B
  // are moved.
  ASSERT_EQ(s_->Call("PUT", "/api/instances/" + other + "/category", kit::JSON{{"category_id", c}}).first, 200);

  auto [st, body] = s_->Call("DELETE", "/api/session-categories/" + b);
  ASSERT_EQ(st, 200) << body;
  std::vector<std::string> moved = {i1, i2};
  // The answer lists the ids in sorted order, which need not be the order of creation.
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(body, (kit::JSON{{"ok", true}, {"parent_id", a}, {"session_ids", moved}}));
  EXPECT_EQ(Find(b), nullptr);
  // The child category moves up one level, from B to A, and is not deleted with its parent.
  EXPECT_EQ(Find(c)["parent_id"], a);
  for (const auto& id : {i1, i2}) EXPECT_EQ(CategoryOf(id), std::make_pair(a, a)) << id;
  // C itself survives, so its instance stays where it was.
  EXPECT_EQ(CategoryOf(other), std::make_pair(c, c));

  // A top-level category hands its instances back to no category.
  auto [st2, top] = s_->Call("DELETE", "/api/session-categories/" + a);
  ASSERT_EQ(st2, 200) << top;
  EXPECT_EQ(top["parent_id"], "");
  // The same two instances are named again, because the first deletion had put them in A.
  EXPECT_EQ(top["session_ids"], kit::JSON(moved));
  for (const auto& id : {i1, i2}) EXPECT_EQ(CategoryOf(id), std::make_pair(std::string(), std::string())) << id;
  EXPECT_EQ(Find(c)["parent_id"], "");

  auto [st3, last] = s_->Call("DELETE", "/api/session-categories/" + c);
  ASSERT_EQ(st3, 200);
  // One id still comes as an array.
  EXPECT_EQ(last["session_ids"], kit::JSON::array({other}));
  EXPECT_EQ(CategoryOf(other), std::make_pair(std::string(), std::string()));
  const std::string bare = Create("Bare")["id"];
  auto [st5, empty] = s_->Call("DELETE", "/api/session-categories/" + bare);
  ASSERT_EQ(st5, 200);
  // A category that holds nothing answers with the same members and an empty list of ids.
  EXPECT_EQ(empty, (kit::JSON{{"ok", true}, {"parent_id", ""}, {"session_ids", kit::JSON::array()}}));
  EXPECT_EQ(List(), kit::JSON::array());

  // Deleting C again is refused with 400, as its id is no longer known.
  auto [st4, missing] = s_->Call("DELETE", "/api/session-categories/" + c);
  EXPECT_EQ(st4, 400);
  EXPECT_EQ(missing["error"], "session category " + c + " not found");
}

TEST_F(CategoryRoutes, SetInstanceCategoryFilesTheInstance) {
  const std::string cat = Create("Inbox")["id"];
  std::string id = Instance();

  // The padded id is trimmed, and both the answer and the two stored copies hold the bare one.
  auto [st, inst] = s_->Call("PUT", "/api/instances/" + id + "/category", kit::JSON{{"category_id", " " + cat + " "}});
  ASSERT_EQ(st, 200) << inst;
  EXPECT_EQ(inst["id"], id);
  EXPECT_EQ(inst["category_id"], cat);
  // The answer is the whole instance, not just its category.
  EXPECT_TRUE(inst.contains("created_at") && inst.contains("status") && inst.contains("workspace"));
  EXPECT_EQ(CategoryOf(id), std::make_pair(cat, cat));

  // This instance is live but has no row in history, so filing it must fail.
  std::string unsaved = Instance(false);
  struct Case {
    std::string id, category, error;
  } refused[] = {
      {id, "nope", "session category nope not found"},
      {unsaved, cat, "session " + unsaved + " not found"},
      {"zzz", cat, "instance not found: zzz"},
  };
  for (const auto& r : refused) {
    auto [rst, body] = s_->Call("PUT", "/api/instances/" + r.id + "/category", kit::JSON{{"category_id", r.category}});
    EXPECT_EQ(rst, 400) << r.id;
    EXPECT_EQ(body["error"], r.error) << r.id;
  }
  // The refusals left the filed instance in its category, in memory and in storage.
  EXPECT_EQ(CategoryOf(id), std::make_pair(cat, cat));
  // Read from the runtime alone, since there is no row. It shows that the failed filing did not
  // change the live copy either.
  EXPECT_EQ(s_->services().runtime->Get(unsaved)->Instance.CategoryID, "");

  // Empty text takes the instance out of its category in both places.
  auto [ost, out] = s_->Call("PUT", "/api/instances/" + id + "/category", kit::JSON{{"category_id", ""}});
  ASSERT_EQ(ost, 200) << out;
  EXPECT_EQ(out["category_id"], "");
  EXPECT_EQ(CategoryOf(id), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace harness::handler
