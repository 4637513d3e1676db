// The saves of the workspace records that a form saves whole, against the
// real server: a save that names the version it edits is refused with 409
// and the record as stored when the record changed meanwhile, the same
// instant written another way is the same version, and a save that names no
// version is stored as before.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/handler/testutil_test.h"
#include "kit/timefmt.h"

namespace app::handler {
namespace {

using testutil::Server;

struct Kind {
  std::string name;
  // Makes a record: the path that saves it and its JSON.
  std::function<std::pair<std::string, kit::JSON>(Server&)> make;
  std::string method;
  // A whole save whose field reads text.
  std::function<kit::JSON(const std::string& text)> save;
  std::string field;
  // The record as stored, read by its path.
  std::function<kit::JSON(Server& s, const std::string& path)> read = [](Server& s, const std::string& path) {
    auto [status, r] = s.Call("GET", path);
    EXPECT_EQ(status, 200) << r.dump();
    return r;
  };
};

std::pair<std::string, kit::JSON> MakePage(Server& s) {
  auto [st, nb] = s.Call("POST", "/api/notebooks", kit::JSON{{"title", "本子"}, {"bare", true}});
  EXPECT_EQ(st, 200) << nb.dump();
  std::string base = "/api/notebooks/" + nb.value("id", "") + "/pages";
  auto [status, page] = s.Call("POST", base, kit::JSON{{"title", "页"}, {"body", "<p>起初</p>"}});
  EXPECT_EQ(status, 200) << page.dump();
  return {base + "/" + page.value("id", ""), page};
}

std::pair<std::string, kit::JSON> MakePlanItem(Server& s) {
  auto [status, item] = s.Call("POST", "/api/plan/items", kit::JSON{{"title", "计划甲"}});
  EXPECT_EQ(status, 200) << item.dump();
  return {"/api/plan/items/" + item.value("id", ""), item};
}

// A board with one card, its path and JSON; the board's path goes into
// board.
std::pair<std::string, kit::JSON> MakeColumn(Server& s, std::string* board = nullptr) {
  auto [st, b] = s.Call("POST", "/api/kanban/boards", kit::JSON{{"title", "看板"}});
  EXPECT_EQ(st, 200) << b.dump();
  auto [status, c] = s.Call("POST", "/api/kanban/boards/" + b.value("id", "") + "/columns",
                            kit::JSON{{"title", "卡片"}, {"color", "white"}});
  EXPECT_EQ(status, 200) << c.dump();
  if (board) *board = "/api/kanban/boards/" + b.value("id", "");
  return {"/api/kanban/columns/" + c.value("id", ""), c};
}

std::pair<std::string, kit::JSON> MakeItem(Server& s) {
  auto [column, c] = MakeColumn(s);
  auto [status, it] = s.Call("POST", column + "/items", kit::JSON{{"title", "条目"}, {"color", "white"}});
  EXPECT_EQ(status, 200) << it.dump();
  return {"/api/kanban/items/" + it.value("id", ""), it};
}

// A card or an item as its board holds it.
kit::JSON OnBoard(Server& s, const std::string& path) {
  std::string id = path.substr(path.rfind('/') + 1);
  auto [st, boards] = s.Call("GET", "/api/kanban/boards");
  for (const auto& b : boards) {
    auto [status, board] = s.Call("GET", "/api/kanban/boards/" + b.value("id", ""));
    for (const auto& c : board["columns"]) {
      if (c.value("id", "") == id) return c;
      for (const auto& it : c["items"]) {
        if (it.value("id", "") == id) return it;
      }
    }
  }
  return kit::JSON();
}

const Kind kKinds[] = {
    {"notebook page", MakePage, "PUT",
     [](const std::string& text) { return kit::JSON{{"title", "页"}, {"body", "<p>" + text + "</p>"}}; }, "body"},
    {"plan item", MakePlanItem, "PATCH", [](const std::string& text) { return kit::JSON{{"title", text}}; },
     "title"},
    {"kanban card", [](Server& s) { return MakeColumn(s); }, "PATCH",
     [](const std::string& text) { return kit::JSON{{"title", text}, {"color", "white"}, {"x", 40}, {"y", 40}}; },
     "title", OnBoard},
    {"kanban item", MakeItem, "PATCH",
     [](const std::string& text) { return kit::JSON{{"title", text}, {"color", "white"}}; }, "title", OnBoard},
};

// The field as a save of text stores it.
std::string Stored(const Kind& k, const std::string& text) { return k.save(text)[k.field].get<std::string>(); }

kit::JSON WithVersion(kit::JSON body, const kit::JSON& version) {
  body["version"] = version;
  return body;
}

TEST(VersionedSaves, ASaveOfAnOlderVersionIsRefusedWithTheRecordAsStored) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto s = Server::Start();
    ASSERT_TRUE(s);
    auto [path, first] = k.make(*s);
    kit::JSON read = first["updated_at"];
    ASSERT_TRUE(read.is_string());

    auto [st_a, a] = s->Call(k.method, path, WithVersion(k.save("甲写的句子"), read));
    ASSERT_EQ(st_a, 200) << a.dump();
    EXPECT_NE(a["updated_at"], read);

    auto [st_b, b] = s->Call(k.method, path, WithVersion(k.save("乙写的句子"), read));
    EXPECT_EQ(st_b, 409) << b.dump();
    if (st_b != 409) continue;
    EXPECT_FALSE(b.value("error", "").empty());
    ASSERT_TRUE(b.contains("current")) << b.dump();
    EXPECT_EQ(b["current"][k.field], Stored(k, "甲写的句子"));
    EXPECT_EQ(b["current"]["updated_at"], a["updated_at"]);
    EXPECT_EQ(b["current"]["id"], first["id"]);
    EXPECT_EQ(k.read(*s, path)[k.field], Stored(k, "甲写的句子"));

    // Saved again over the version it was shown.
    auto [st_c, c] = s->Call(k.method, path, WithVersion(k.save("乙写的句子"), b["current"]["updated_at"]));
    ASSERT_EQ(st_c, 200) << c.dump();
    EXPECT_EQ(c[k.field], Stored(k, "乙写的句子"));
  }
}

TEST(VersionedSaves, TheSameInstantWrittenAnotherWayIsTheSameVersion) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto s = Server::Start();
    ASSERT_TRUE(s);
    auto [path, first] = k.make(*s);
    auto t = kit::ParseRFC3339(first.value("updated_at", ""));
    ASSERT_TRUE(t);
    kit::Time east = *t;
    east.offset_sec = 8 * 3600;
    std::string other = kit::FormatRFC3339Nano(east);
    ASSERT_NE(other, first.value("updated_at", ""));
    auto [status, saved] = s->Call(k.method, path, WithVersion(k.save("换个写法"), other));
    EXPECT_EQ(status, 200) << saved.dump();
  }
}

TEST(VersionedSaves, ASaveWithoutAVersionIsStoredAsBefore) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto s = Server::Start();
    ASSERT_TRUE(s);
    auto [path, first] = k.make(*s);
    auto [st_a, a] = s->Call(k.method, path, WithVersion(k.save("甲"), first["updated_at"]));
    ASSERT_EQ(st_a, 200) << a.dump();
    for (const kit::JSON& none : {kit::JSON(), kit::JSON("")}) {
      kit::JSON body = k.save("乙");
      if (!none.is_null()) body["version"] = none;
      auto [status, saved] = s->Call(k.method, path, body);
      ASSERT_EQ(status, 200) << saved.dump();
      EXPECT_EQ(saved[k.field], Stored(k, "乙"));
    }
    for (const kit::JSON& bad : {kit::JSON("昨天"), kit::JSON(5)}) {
      auto [status, refused] = s->Call(k.method, path, WithVersion(k.save("丙"), bad));
      EXPECT_EQ(status, 400) << bad.dump() << " " << refused.dump();
    }
    EXPECT_EQ(k.read(*s, path)[k.field], Stored(k, "乙"));
  }
}

}  // namespace
}  // namespace app::handler
