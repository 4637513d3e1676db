// Route tests of the model settings: /settings and /models.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "harness/agentprofile/service.h"
#include "harness/handler/handler.h"
#include "harness/handler/mask.h"
#include "harness/handler/testutil_test.h"
#include "harness/settings/preset.h"
#include "harness/settings/service.h"
#include "kit/log.h"
#include "testing/apiserver/apiserver.h"
#include "testing/fakemodel/fakemodel.h"

namespace harness::handler {
namespace {

using testing::apiserver::Server;

// Every log line written while it lives, from any thread.
class LogCapture {
 public:
  // The sink holds this object's address, so the object must stay in place and alive while lines
  // are logged. Lines come from server threads too, hence the lock around each append.
  LogCapture() {
    kit::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  // Sets no sink at all, not an earlier one, so the end of a second capture inside the first would
  // stop both.
  ~LogCapture() { kit::SetLogSink(nullptr); }
  std::string Text() {
    // The copy is made under the lock, so callers can search it while logging goes on.
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

// A catalogue of one hosted model, which the routes name "preset:hosted-one". After Break each
// lookup fails with a fixed message, so a test can lose the catalogue while the server keeps
// running.
class Presets : public settings::PresetSource {
 public:
  void Break() { broken_ = true; }
  kit::Result<settings::PresetCatalog> Catalog(const kit::Context&) override {
    if (broken_) return kit::Fail("account service: connection refused");
    return settings::PresetCatalog{"shared-gateway-key-7788", "http://127.0.0.1:9/v1",
                                   {{"Hosted One", "hosted-one", "responses", 64000}}};
  }

 private:
  // Atomic because the test thread sets it while request threads may be reading it.
  std::atomic<bool> broken_ = false;
};

// A valid model body with the given key.
kit::JSON ModelBody(const std::string& key, const std::string& name = "Mine") {
  return {{"name", name},           {"openai_api_key", key}, {"openai_model", "gpt-test"},
          {"openai_base_url", "http://127.0.0.1:1/v1"}, {"chat_mode", "completions"},
          {"extra_body", {{"temperature", 0.5}}},       {"max_steps", 30},
          {"context_window", 128000}};
}

std::string CreateModel(Server& s, const std::string& key, const std::string& name = "Mine") {
  auto [status, body] = s.Call("POST", "/api/models", ModelBody(key, name));
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string. After a failure the id may be empty, and the test runs on.
  EXPECT_EQ(status, 200) << body.dump();
  return body.value("id", "");
}

// Reads the key through the service, because the routes answer with its mask only.
std::string StoredKey(Server& s, const std::string& id) {
  auto m = s.services().model_settings->GetCustomModel(kit::Context::Background(), id);
  EXPECT_TRUE(m.has_value());
  return m ? m->openai_api_key : "";
}

namespace fm = ::testing::fakemodel;

TEST(ModelTestRoute, AsksTheModelOnceAndTellsWhetherItAnswered) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto fake = fm::Server::Start();
  ASSERT_TRUE(fake);
  (*fake)->Enqueue(fm::chat::Answer("c1", {"O", "K"}));
  // No id is sent, so the key is used as given and no stored model is looked up.
  kit::JSON body = {{"openai_api_key", "sk-test-0123456789"}, {"openai_model", "gpt-test"},
                    {"openai_base_url", (*fake)->base_url()}, {"chat_mode", "completions"},
                    {"extra_body", {{"temperature", 0}}}};
  auto [st, out] = s->Call("POST", "/api/models/test", body);
  ASSERT_EQ(st, 200) << out.dump();
  EXPECT_EQ(out["ok"], true);
  // The two pieces the fake streamed, "O" and "K", joined.
  EXPECT_EQ(out["reply"], "OK");
  EXPECT_TRUE(out["duration_ms"].is_number_integer());
  ASSERT_EQ((*fake)->RequestCount(), 1u);
  auto sent = (*fake)->Requests()[0];
  EXPECT_EQ(sent.Json()["model"], "gpt-test");
  EXPECT_EQ(sent.Json()["temperature"], 0);
  EXPECT_EQ(sent.Header("Authorization").value_or(""), "Bearer sk-test-0123456789");

  // An endpoint that refuses: still 200, with the failure in its own words.
  (*fake)->Enqueue(fm::Reply::Status(401, R"({"error":{"message":"invalid api key"}})"));
  // The 401 belongs to the model's endpoint and must not become the status of this route.
  auto [st2, refused] = s->Call("POST", "/api/models/test", body);
  ASSERT_EQ(st2, 200) << refused.dump();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("invalid api key"), std::string::npos) << refused.dump();
  EXPECT_FALSE(refused.contains("reply"));
}

TEST(ModelTestRoute, UsesTheStoredKeyBehindAMaskAndRefusesWhatIsMissing) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto fake = fm::Server::Start();
  ASSERT_TRUE(fake);
  // The mask sent below, "********6789", matches this key, so the request to the model must carry
  // the whole key.
  std::string id = CreateModel(*s, "sk-live-0123456789");
  (*fake)->Enqueue(fm::chat::Answer("c1", {"pong"}));
  auto [st, out] = s->Call("POST", "/api/models/test",
                           {{"id", id}, {"openai_api_key", "********6789"}, {"openai_model", "gpt-test"},
                            {"openai_base_url", (*fake)->base_url()}, {"chat_mode", "completions"}});
  ASSERT_EQ(st, 200) << out.dump();
  EXPECT_EQ(out["ok"], true);
  ASSERT_EQ((*fake)->RequestCount(), 1u);
  EXPECT_EQ((*fake)->Requests()[0].Header("Authorization").value_or(""), "Bearer sk-live-0123456789");

  // An empty error means that the text is not checked.
  struct Case {
    kit::JSON body;
    int status;
    std::string error;
  };
  // Each of the first three rows leaves out one required value. The last also lacks a key and a
  // chat mode, yet answers 404, because the stored model is looked up before those are checked.
  const Case cases[] = {
      {{{"openai_model", "m"}, {"openai_api_key", "k"}, {"chat_mode", "completions"}}, 400,
       "openai_base_url is required"},
      {{{"openai_base_url", "http://127.0.0.1:1/v1"}, {"openai_api_key", "k"}, {"chat_mode", "completions"}}, 400,
       "openai_model is required"},
      {{{"openai_base_url", "http://127.0.0.1:1/v1"}, {"openai_model", "m"}, {"chat_mode", "completions"}}, 400,
       "openai_api_key is required"},
      {{{"id", "no-such-model"}, {"openai_base_url", "http://127.0.0.1:1/v1"}, {"openai_model", "m"}}, 404, ""},
  };
  for (const auto& c : cases) {
    auto [code, answer] = s->Call("POST", "/api/models/test", c.body);
    EXPECT_EQ(code, c.status) << c.body.dump() << " " << answer.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(answer.value("error", ""), c.error) << c.body.dump();
    }
  }
  EXPECT_EQ((*fake)->RequestCount(), 1u);
}

TEST(MaskSecret, EmptyShortAndLong) {
  struct Case {
    std::string in, want;
  };
  // The limit is eight characters: "abcdefgh" shows stars only, while the nine of "abcdefghi" end
  // in "fghi". The tail is counted in characters, not bytes, so the ten-character Chinese key
  // keeps its last four whole. A key that is not empty gets eight stars whatever its length, so
  // the mask does not give the length away.
  const Case cases[] = {
      {"", ""},
      {"abc", "********"},
      {"abcdefgh", "********"},
      {"abcdefghi", "********fghi"},
      {"sk-live-0123456789", "********6789"},
      {"ключ-секрет-1234", "********1234"},
      {"密钥密钥密钥密钥密钥", "********密钥密钥"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.in), c.want) << c.in;
  EXPECT_TRUE(IsMaskOf("********6789", "sk-live-0123456789"));
  // An empty key has no mask, so an empty value is not taken for one sent back.
  EXPECT_FALSE(IsMaskOf("", ""));
  EXPECT_EQ(KeepMasked("********", "abc"), "abc");
  EXPECT_EQ(KeepMasked("new-key", "abc"), "new-key");
}

TEST(SettingsRoutes, EmptySettingsThenFirstModelBecomesDefault) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto [st0, empty] = s->Call("GET", "/api/settings");
  ASSERT_EQ(st0, 200);
  // Comparing the whole object also shows that updated_at is absent before anything is stored.
  EXPECT_EQ(empty, (kit::JSON{{"configured", false},
                              {"default_model_id", ""},
                              {"models", kit::JSON::array()},
                              {"preset_usages", kit::JSON::array()}}));

  std::string id = CreateModel(*s, "sk-live-0123456789");
  auto [st1, view] = s->Call("GET", "/api/settings");
  ASSERT_EQ(st1, 200);
  EXPECT_EQ(view["configured"], true);
  // No settings were saved here: the first model becomes the default by being created.
  EXPECT_EQ(view["default_model_id"], id);
  EXPECT_TRUE(view.contains("updated_at"));
  ASSERT_EQ(view["models"].size(), 1u);
  const auto& m = view["models"][0];
  EXPECT_EQ(m["id"], id);
  EXPECT_EQ(m["openai_api_key"], "********6789");
  EXPECT_EQ(m["extra_body"], (kit::JSON{{"temperature", 0.5}}));
  EXPECT_EQ(m["max_steps"], 30);
  EXPECT_EQ(m["context_window"], 128000);
  // The body sent no system_prompt, so this text is the server's.
  EXPECT_FALSE(m["system_prompt"].get<std::string>().empty());
  EXPECT_EQ(m["created_at"], m["updated_at"]);
  EXPECT_TRUE(m["created_at"].get<std::string>().ends_with("Z"));

  // The view keeps its keys in this order.
  auto raw = s->Do("GET", "/api/models");
  ASSERT_EQ(raw.status, 200);
  std::vector<std::string> keys;
  // Parsed in order, because this check is about the sequence of the keys and not only their
  // values.
  auto list = kit::ParseOrderedJSON(raw.body);
  ASSERT_TRUE(list);
  for (const auto& [k, v] : (*list)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "openai_api_key", "openai_model", "openai_base_url",
                                            "chat_mode", "system_prompt", "extra_body", "max_steps",
                                            "context_window", "created_at", "updated_at"}));
  // Searched in the raw text, so that the key would be found under any member.
  EXPECT_EQ(raw.body.find("sk-live-0123456789"), std::string::npos);
}

TEST(SettingsRoutes, SaveDefaultModel) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  s->services().model_settings->SetPresetSource(std::make_shared<Presets>());
  std::string first = CreateModel(*s, "sk-first-00001111", "First");
  std::string second = CreateModel(*s, "sk-second-2222", "Second");
  struct Case {
    std::string id;
    int status;
    std::string error, want_default;
  };
  // The rows run in order on one server, each starting from the default the row before left. A
  // refused id therefore expects the earlier default again, and spaces around an id are dropped.
  const Case cases[] = {
      {second, 200, "", second},
      {"  " + first + "  ", 200, "", first},
      {"0123456789abcdef0123456789abcdef", 400, "default model: model not found", first},
      {"preset:hosted-one", 200, "", "preset:hosted-one"},
      {"preset:absent", 400, "default model: preset model not found: absent", "preset:hosted-one"},
      // Clearing falls back to the oldest custom model.
      {"", 200, "", first},
  };
  for (const auto& c : cases) {
    auto [status, body] = s->Call("PUT", "/api/settings", kit::JSON{{"default_model_id", c.id}});
    EXPECT_EQ(status, c.status) << c.id << " " << body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error) << c.id;
    }
    if (c.status == 200) {
      EXPECT_EQ(body["default_model_id"], c.want_default) << c.id;
      // Both custom models, whichever default is chosen: the hosted one is not listed among them.
      EXPECT_EQ(body["models"].size(), 2u);
    }
    auto [st, now] = s->Call("GET", "/api/settings");
    EXPECT_EQ(now["default_model_id"], c.want_default) << c.id;
  }
  auto stored = s->services().model_settings->Get(kit::Context::Background());
  ASSERT_TRUE(stored);
  // What is stored is empty although the routes show the first model: the fallback is worked out
  // on reading and not written back.
  EXPECT_EQ(stored->default_model_id, "");

  // A number where a string belongs is refused by the decoder, before the settings service is
  // asked.
  auto [st, bad] = s->Call("PUT", "/api/settings", kit::JSON{{"default_model_id", 7}});
  EXPECT_EQ(st, 400);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("decode json: ")) << bad.dump();
}

TEST(ModelRoutes, CreateRefusals) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  struct Case {
    std::string name;
    kit::JSON patch;  // members replaced in a valid body; null removes one
    std::string error;
  };
  const Case cases[] = {
      {"no name", {{"name", "  "}}, "model name is required"},
      {"no key", {{"openai_api_key", " "}}, "openai_api_key is required"},
      {"no model", {{"openai_model", nullptr}}, "openai_model is required"},
      {"no chat mode", {{"chat_mode", ""}}, "chat_mode is required"},
      {"bad chat mode", {{"chat_mode", "chat"}}, "unknown chat_mode: chat"},
      {"no steps", {{"max_steps", nullptr}}, "max_steps must be > 0"},
      {"no window", {{"context_window", 0}}, "context_window must be > 0"},
      {"no extra body", {{"extra_body", nullptr}}, "extra_body is required"},
      {"array extra body", {{"extra_body", {1, 2}}}, "extra_body must be a JSON object: cannot decode array into an object"},
  };
  // Each row changes a fresh valid body in one member, so the error can come from that member
  // only.
  for (const auto& c : cases) {
    kit::JSON body = ModelBody("sk-live-0123456789");
    for (const auto& [k, v] : c.patch.items()) {
      // Null stands for removal here, so a member that is really null cannot be a row and is sent
      // as raw text below.
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    auto [status, answer] = s->Call("POST", "/api/models", body);
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_EQ(answer["error"], c.error) << c.name;
  }
  // An explicit null is not the same as an absent body.
  auto raw = s->Do("POST", "/api/models",
                   R"({"name":"n","openai_api_key":"k","openai_model":"m","chat_mode":"responses",)"
                   R"("max_steps":1,"context_window":1,"extra_body":null})");
  // ModelFromBody keeps the null as the text "null", which gives this message and not "extra_body
  // is required".
  EXPECT_EQ(raw.status, 400);
  EXPECT_NE(raw.body.find("extra_body must be a JSON object, not null"), std::string::npos) << raw.body;
  auto [st, list] = s->Call("GET", "/api/models");
  // None of the refusals above left a model behind.
  EXPECT_EQ(list, kit::JSON::array());
}

TEST(ModelRoutes, CreateKeepsTheModelWhenSpecialistsFail) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  // Specialists that cannot be created.
  Models h(s->services().model_settings,
           [](const kit::Context&) -> kit::Status { return kit::Fail("profile store is locked"); });
  LogCapture logs;
  // The handler is called directly, on a request filled in by hand, because its specialist
  // function is replaced by one that fails. It shares the settings service with the running
  // server, so the list read at the end shows what it stored.
  internal::httpx::Request req;
  req.method = "POST";
  req.path = req.raw_path = req.target = "/api/models";
  req.body = kit::Dump(ModelBody("sk-live-0123456789"));
  req.content_length = req.body.size();
  internal::httpx::Exchange ex(req, nullptr);
  h.CreateModel(ex);
  EXPECT_EQ(internal::httpx::Number(ex.status()), 500);
  auto answer = kit::ParseJSON(ex.response_body());
  ASSERT_TRUE(answer);
  // Wrap puts its text, a colon and a space before the cause.
  EXPECT_EQ((*answer)["error"], "模型已保存，子 Agent 未创建: profile store is locked");
  EXPECT_NE(logs.Text().find("ensure app agent profiles after create model: profile store is locked"),
            std::string::npos);
  auto [st, list] = s->Call("GET", "/api/models");
  // The failure does not undo the create: the model is stored before the specialists are tried.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Mine");
}

TEST(ModelRoutes, DecodeErrorsNeverShowTheKey) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  LogCapture logs;
  const std::string key = "sk-secret-must-stay-hidden-4242";
  // The first three bodies are valid JSON with a wrong type, of which only the field check
  // complains. The last three are broken: a string never closed, a missing comma and a value
  // without quotes.
  const std::string bodies[] = {
      R"({"openai_api_key":")" + key + R"(","max_steps":"ten"})",
      R"({"openai_api_key":")" + key + R"(","name":["x"]})",
      R"({"openai_api_key":")" + key + R"(","context_window":1.5})",
      // The reader's own errors must not echo the text either.
      R"({"openai_api_key":")" + key,
      R"({"openai_api_key":")" + key + R"(" "name":"x"})",
      R"({"openai_api_key":)" + key + "}",
  };
  for (const auto& b : bodies) {
    // The id in the PUT target names no model, but decoding comes before the lookup, so the answer
    // is 400 and not 404.
    for (const auto& [method, target] : {std::pair{"POST", "/api/models"},
                                         std::pair{"PUT", "/api/models/0123456789abcdef0123456789abcdef"}}) {
      auto r = s->Do(method, target, b);
      EXPECT_EQ(r.status, 400) << r.body;
      auto answer = kit::ParseJSON(r.body);
      ASSERT_TRUE(answer);
      EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with("decode json: ")) << r.body;
      // The search is for the start of the key, so a shortened echo would be found too.
      EXPECT_EQ(r.body.find("sk-secret"), std::string::npos) << r.body;
    }
  }
  std::string log = logs.Text();
  // Shows that the capture did receive the decode errors; without this the next check would pass
  // on an empty log.
  EXPECT_NE(log.find("decode json /api/models"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-secret"), std::string::npos) << log;
}

TEST(ModelRoutes, UpdateKeepsOrReplacesTheKey) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  LogCapture logs;
  const std::string key = "sk-live-0123456789";
  const std::string short_key = "abc";
  std::string id = CreateModel(*s, key);
  std::string short_id = CreateModel(*s, short_key, "Short");
  struct Case {
    std::string name, model_id, sent, want_stored, want_answer;
  };
  // Rows for one id build on each other. After "other key" the stored key ends in 8888, so
  // "********6789" is no longer its mask and is stored as a new key; that text has twelve
  // characters and its own mask looks the same, so only the store shows the difference.
  const Case cases[] = {
      {"masked back", id, "********6789", key, "********6789"},
      {"empty", id, "", key, "********6789"},
      {"blank", id, "   ", key, "********6789"},
      {"short masked back", short_id, "********", short_key, "********"},
      {"other key", id, "sk-other-99998888", "sk-other-99998888", "********8888"},
      // The mask of the old key no longer matches the new one.
      {"stale mask", id, "********6789", "********6789", "********6789"},
  };
  for (const auto& c : cases) {
    // A new name in each row shows that the update took place even where the key stays.
    kit::JSON body = ModelBody(c.sent, "Renamed " + c.name);
    auto r = s->Do("PUT", "/api/models/" + c.model_id, kit::Dump(body));
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    auto answer = kit::ParseJSON(r.body);
    EXPECT_EQ((*answer)["openai_api_key"], c.want_answer) << c.name;
    EXPECT_EQ((*answer)["name"], "Renamed " + c.name) << c.name;
    EXPECT_EQ(StoredKey(*s, c.model_id), c.want_stored) << c.name;
    for (const auto& secret : {key, std::string("sk-other-99998888")}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << c.name;
    }
  }
  auto settings = s->Do("GET", "/api/settings");
  auto models = s->Do("GET", "/api/models");
  // The lists and the log are searched as well, since the loop looked only at the update answers.
  for (const auto& text : {settings.body, models.body, logs.Text()}) {
    EXPECT_EQ(text.find("sk-live-0123456789"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-other-99998888"), std::string::npos) << text;
  }
}

TEST(ModelRoutes, UpdateRefusals) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  s->services().model_settings->SetPresetSource(std::make_shared<Presets>());
  std::string id = CreateModel(*s, "sk-live-0123456789");
  struct Case {
    std::string name, target;
    kit::JSON body;
    int status;
    std::string error;
  };
  // The preset rows send at most max_steps, which is enough for a preset. In "invalid record" the
  // missing key is filled from the store first, so the first complaint is about openai_model.
  const Case cases[] = {
      {"missing custom", "0123456789abcdef0123456789abcdef", ModelBody("k"), 404, "model not found"},
      {"missing preset", "preset:absent", {{"max_steps", 80}}, 404, "preset model not found: absent"},
      {"preset without steps", "preset:hosted-one", kit::JSON::object(), 400, "max_steps must be > 0"},
      {"invalid record", id, {{"name", "x"}}, 400, "openai_model is required"},
      // The bare prefix names no preset, so it is looked up as a custom id.
      {"bare prefix", "preset:", ModelBody("k"), 404, "model not found"},
  };
  for (const auto& c : cases) {
    auto [status, answer] = s->Call("PUT", "/api/models/" + c.target, c.body);
    EXPECT_EQ(status, c.status) << c.name << " " << answer.dump();
    EXPECT_EQ(answer["error"], c.error) << c.name;
  }
  // The refused update of this model left its key as it was.
  EXPECT_EQ(StoredKey(*s, id), "sk-live-0123456789");
}

TEST(ModelRoutes, PresetStepLimit) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  s->services().model_settings->SetPresetSource(std::make_shared<Presets>());
  // A step limit alone is enough for a preset; the name and the key in the answer come from the
  // catalogue.
  auto [status, m] = s->Call("PUT", "/api/models/preset:hosted-one", kit::JSON{{"max_steps", 80}});
  ASSERT_EQ(status, 200) << m.dump();
  EXPECT_EQ(m["id"], "preset:hosted-one");
  EXPECT_EQ(m["name"], "Hosted One");
  EXPECT_EQ(m["max_steps"], 80);
  EXPECT_EQ(m["openai_api_key"], "********7788");
  EXPECT_EQ(m["extra_body"], kit::JSON::object());
  auto [st, view] = s->Call("GET", "/api/settings");
  ASSERT_EQ(st, 200);
  // The limit is listed under preset_usages, while models stays empty because a preset is not a
  // custom model.
  EXPECT_EQ(view["preset_usages"], (kit::JSON::array({{{"id", "preset:hosted-one"}, {"max_steps", 80}}})));
  EXPECT_EQ(view["models"], kit::JSON::array());
}

TEST(SettingsRoutes, UnreadableCatalogueLeavesTheCustomModelsServing) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto presets = std::make_shared<Presets>();
  s->services().model_settings->SetPresetSource(presets);
  std::string local = CreateModel(*s, "sk-local-00001111", "Local");
  // Chosen while the catalogue can still be read; Break then takes it away with this default in
  // place.
  auto [st1, saved] = s->Call("PUT", "/api/settings", kit::JSON{{"default_model_id", "preset:hosted-one"}});
  ASSERT_EQ(st1, 200) << saved.dump();
  EXPECT_EQ(saved["configured"], true);
  EXPECT_FALSE(saved.contains("default_model_error"));
  presets->Break();
  // Both the page's read and the answer of a save.
  for (const auto& [method, body] : {std::pair<std::string, kit::JSON>{"GET", nullptr},
                                     {"PUT", kit::JSON{{"default_model_id", "preset:hosted-one"}}}}) {
    auto [st, answer] = method == "GET" ? s->Call("GET", "/api/settings") : s->Call("PUT", "/api/settings", body);
    if (method == "PUT") {
      // A hosted default cannot be chosen while the catalogue is unreadable.
      EXPECT_EQ(st, 400) << answer.dump();
      EXPECT_EQ(answer["error"], "default model: account service: connection refused");
      continue;
    }
    ASSERT_EQ(st, 200) << answer.dump();
    EXPECT_EQ(answer["default_model_id"], "preset:hosted-one");
    // The stored default stays and the read succeeds, but it cannot be used, so configured is
    // false even though a custom model is listed.
    EXPECT_EQ(answer["configured"], false);
    EXPECT_EQ(answer["default_model_error"], "account service: connection refused");
    ASSERT_EQ(answer["models"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["models"][0]["id"], local);
  }
  // A chat on the default says why it cannot start; one on the custom model starts.
  auto [dst, refused] = s->Call("POST", "/api/instances", kit::JSON{{"title", "默认"}});
  EXPECT_EQ(dst, 400) << refused.dump();
  EXPECT_EQ(refused["error"], "default model preset:hosted-one is unavailable: account service: connection refused");
  // Naming a model avoids the default, so the missing catalogue does not matter to this instance.
  auto [lst, made] = s->Call("POST", "/api/instances", kit::JSON{{"title", "本地"}, {"model_id", local}});
  ASSERT_EQ(lst, 200) << made.dump();
  EXPECT_EQ(made["model_id"], local);
}

TEST(ModelRoutes, Delete) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  std::string first = CreateModel(*s, "sk-first-00001111", "First");
  std::string second = CreateModel(*s, "sk-second-2222", "Second");
  struct Case {
    std::string id;
    int status;
    std::string error;
  };
  // The order of the rows matters. The first model is the default and cannot go while the second
  // exists; once the second is deleted, the same request succeeds. Deleting the second again is a
  // 404, not a repeated success.
  const Case cases[] = {
      {first, 400, "cannot delete the default model; set another default first"},
      {"preset:hosted-one", 400, "preset models are not accessible: preset:hosted-one"},
      {"0123456789abcdef0123456789abcdef", 404, "model not found"},
      {second, 200, ""},
      {second, 404, "model not found"},
      // The only model left may go although it is the default.
      {first, 200, ""},
  };
  for (const auto& c : cases) {
    auto [status, answer] = s->Call("DELETE", "/api/models/" + c.id);
    EXPECT_EQ(status, c.status) << c.id << " " << answer.dump();
    if (c.status == 200) {
      EXPECT_EQ(answer, (kit::JSON{{"ok", true}}));
    } else {
      EXPECT_EQ(answer["error"], c.error) << c.id;
    }
  }
  auto [st, view] = s->Call("GET", "/api/settings");
  // With the last model gone, these three members read as they do on a fresh server.
  EXPECT_EQ(view["default_model_id"], "");
  EXPECT_EQ(view["configured"], false);
  EXPECT_EQ(view["models"], kit::JSON::array());
}

}  // namespace
}  // namespace harness::handler
