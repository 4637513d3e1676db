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

const Kind kKinds[] = {
    {"notebook page", MakePage, "PUT",
     [](const std::string& text) { return kit::JSON{{"title", "页"}, {"body", "<p>" + text + "</p>"}}; }, "body"},
    {"plan item", MakePlanItem, "PATCH", [](const std::string& text) { return kit::JSON{{"title", text}}; },
     "title"},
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
    ASSERT_EQ(st_b, 409) << b.dump();
    EXPECT_FALSE(b.value("error", "").empty());
    ASSERT_TRUE(b.contains("current")) << b.dump();
    EXPECT_EQ(b["current"][k.field], Stored(k, "甲写的句子"));
    EXPECT_EQ(b["current"]["updated_at"], a["updated_at"]);
    EXPECT_EQ(b["current"]["id"], first["id"]);
    auto [st_get, now] = s->Call("GET", path);
    ASSERT_EQ(st_get, 200);
    EXPECT_EQ(now[k.field], Stored(k, "甲写的句子"));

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
    auto [st, now] = s->Call("GET", path);
    EXPECT_EQ(now[k.field], Stored(k, "乙"));
  }
}

}  // namespace
}  // namespace app::handler
