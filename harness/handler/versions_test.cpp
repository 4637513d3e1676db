// The saves of the agent records that a form saves whole, against the real
// server: a save that names the version it edits is refused with 409 and the
// record as stored when the record changed meanwhile, and a save that names
// no version is stored as before. The general settings are their own
// version; the other records name their updated_at.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/json.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

using testing::apiserver::Server;

struct Kind {
  std::string name;
  // Makes a record: the path that saves it and its JSON.
  std::function<std::pair<std::string, kit::JSON>(Server&)> make;
  std::string method;
  // A whole save, the nth of a test; each n stores something else.
  std::function<kit::JSON(int n)> save;
  // Whether a record holds what save n stored.
  std::function<bool(const kit::JSON& record, int n)> holds;
  // The version of a record as the caller read it.
  std::function<kit::JSON(const kit::JSON& record)> version = [](const kit::JSON& r) { return r["updated_at"]; };
  // The record as stored, read by its path.
  std::function<kit::JSON(Server& s, const std::string& path)> read = [](Server& s, const std::string& path) {
    auto [status, r] = s.Call("GET", path);
    EXPECT_EQ(status, 200) << r.dump();
    return r;
  };
};

// A model from the list, which is the only read of a model.
kit::JSON ListedModel(Server& s, const std::string& path) {
  auto [status, list] = s.Call("GET", "/api/models");
  EXPECT_EQ(status, 200) << list.dump();
  std::string id = path.substr(path.rfind('/') + 1);
  for (const auto& m : list) {
    if (m.value("id", "") == id) return m;
  }
  return kit::JSON();
}

kit::JSON General(int n) {
  // The nth save turns the experience switch to n's parity and sets the
  // read limit to 10 + n.
  return {{"experience_enabled", n % 2 == 0},
          {"experience_read_limit", 10 + n},
          {"agent_open_enabled", false},
          {"subagent_max_count", 10}};
}

// A record made by a POST of body to path, saved by a PUT of its own path
// whose field reads the save's number.
Kind Record(std::string name, std::string path, kit::JSON body, std::string field,
            std::function<kit::JSON(Server& s, const std::string& path)> read = nullptr) {
  auto save = [body, field](int n) {
    kit::JSON b = body;
    b[field] = body[field].get<std::string>() + " " + std::to_string(n);
    return b;
  };
  return {.name = name,
          .make =
              [path, body](Server& s) {
                auto [status, r] = s.Call("POST", path, body);
                EXPECT_EQ(status, 200) << r.dump();
                return std::pair<std::string, kit::JSON>{path + "/" + r.value("id", ""), r};
              },
          .method = "PUT",
          .save = save,
          .holds = [save, field](const kit::JSON& r, int n) { return r.value(field, "") == save(n)[field]; },
          .read = read ? read : Kind{}.read};
}

const Kind kKinds[] = {
    {.name = "general settings",
     .make =
         [](Server& s) {
           auto [status, g] = s.Call("GET", "/api/general");
           EXPECT_EQ(status, 200) << g.dump();
           return std::pair<std::string, kit::JSON>{"/api/general", g};
         },
     .method = "PUT",
     .save = General,
     .holds = [](const kit::JSON& r, int n) { return r == General(n); },
     .version = [](const kit::JSON& r) { return r; }},
    Record("model", "/api/models",
           {{"name", "模型"},
            {"openai_base_url", "http://127.0.0.1:1/v1"},
            {"openai_api_key", "sk-0123456789abcdef"},
            {"openai_model", "m"},
            {"chat_mode", "completions"},
            {"extra_body", kit::JSON::object()},
            {"max_steps", 40},
            {"context_window", 128000}},
           "name", ListedModel),
    Record("rule", "/api/rules", {{"name", "规则"}, {"content", "内容"}, {"enabled", true}}, "content"),
    Record("skill", "/api/skills", {{"name", "技能"}, {"description", "说明"}, {"content", "内容"}, {"enabled", true}},
           "content"),
    Record("agent profile", "/api/agent-profiles",
           {{"name", "助手"}, {"description", "说明"}, {"system_prompt", "提示"}, {"enabled", true}}, "description"),
};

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
    kit::JSON read = k.version(first);

    auto [st_a, a] = s->Call(k.method, path, WithVersion(k.save(1), read));
    ASSERT_EQ(st_a, 200) << a.dump();
    EXPECT_TRUE(k.holds(a, 1)) << a.dump();

    auto [st_b, b] = s->Call(k.method, path, WithVersion(k.save(2), read));
    EXPECT_EQ(st_b, 409) << b.dump();
    if (st_b != 409) continue;
    EXPECT_FALSE(b.value("error", "").empty());
    ASSERT_TRUE(b.contains("current")) << b.dump();
    EXPECT_TRUE(k.holds(b["current"], 1)) << b.dump();
    EXPECT_EQ(k.version(b["current"]), k.version(a));
    kit::JSON now = k.read(*s, path);
    EXPECT_TRUE(k.holds(now, 1)) << now.dump();

    // Saved again over the version it was shown.
    auto [st_c, c] = s->Call(k.method, path, WithVersion(k.save(2), k.version(b["current"])));
    ASSERT_EQ(st_c, 200) << c.dump();
    EXPECT_TRUE(k.holds(c, 2)) << c.dump();
  }
}

TEST(VersionedSaves, ASaveWithoutAVersionIsStoredAsBefore) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto s = Server::Start();
    ASSERT_TRUE(s);
    auto [path, first] = k.make(*s);
    auto [st_a, a] = s->Call(k.method, path, WithVersion(k.save(1), k.version(first)));
    ASSERT_EQ(st_a, 200) << a.dump();
    auto [status, saved] = s->Call(k.method, path, k.save(2));
    ASSERT_EQ(status, 200) << saved.dump();
    EXPECT_TRUE(k.holds(saved, 2)) << saved.dump();
    auto [st_null, kept] = s->Call(k.method, path, WithVersion(k.save(3), nullptr));
    ASSERT_EQ(st_null, 200) << kept.dump();
    EXPECT_TRUE(k.holds(kept, 3)) << kept.dump();
    auto [st_bad, refused] = s->Call(k.method, path, WithVersion(k.save(4), 5));
    EXPECT_EQ(st_bad, 400) << refused.dump();
    kit::JSON now = k.read(*s, path);
    EXPECT_TRUE(k.holds(now, 3)) << now.dump();
  }
}

}  // namespace
}  // namespace harness::handler
