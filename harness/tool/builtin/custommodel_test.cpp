/*
 * Runs the five custom model tools through a real registry, runner, settings service and database,
 * so a check covers argument decoding, the service's rules and the JSON shown to the model. The
 * fixture opens the engine, builds the service over it and wires the tools. Tests then go through
 * Call, with Ok and Err on top of it for the two outcomes. Results are compared as tool output and
 * as stored records, since the output carries only a masked key. Two tests wire the tools again,
 * over a counting fake or a null service.
 */
#include "harness/tool/builtin/custommodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness/persist/engine.h"
#include "harness/persist/models.h"
#include "harness/persist/settings.h"
#include "harness/settings/service.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "kit/json.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace harness::tool::builtin {
namespace {

namespace fs = std::filesystem;

// Call and TearDown search for the marker s3cr3t, so a key without it could leak unnoticed. The
// marker must not fit in the last four characters, because a mask may show those.
constexpr char kKey[] = "sk-s3cr3t-live-key-wxyz";  // every key in these tests holds "s3cr3t"
constexpr char kKeyMask[] = "****wxyz";

// A real agent.db in a temp folder, the model settings service over it, and
// the five tools registered as app tools behind a runner. Every log line is
// kept, to prove that no key reaches the log.
class CustomModelTest : public ::testing::Test {
 protected:
  // The service needs the engine's stores, and Wire needs the service. A failed ASSERT leaves this
  // method early, yet gtest still runs TearDown, which is why engine_ is tested there before it is
  // closed.
  void SetUp() override {
    dsn_ = (dir_ / "data" / "agent.db").string();
    auto e = persist::Open("", dsn_);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    auto s = settings::New(engine_->Settings(), engine_->Models());
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
    Wire(svc_);
    raw_.SetDSN(dsn_);
    log_.Start();
  }
  void TearDown() override {
    log_.Stop();
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    raw_.Close();
    if (engine_) (void)engine_->Close();
  }

  // Replaces the whole registry, so a test can call it again after SetUp to put the tools over
  // another service. Call makes its runner from registry_ each time and so picks up the new set.
  void Wire(std::shared_ptr<CustomModels> api) {
    registry_ = NewRegistry();
    for (auto& t : CustomModelTools(std::move(api))) ASSERT_TRUE(registry_->RegisterApp(t, kCustomModelGroup));
  }

  // Runs one call; no output ever shows the key in clear.
  core::ToolResult Call(const std::string& name, const std::string& args) {
    // A failure of the runner makes r false, while a failure of the tool arrives as a result with
    // IsError set. gtest's ASSERT cannot be used in a method that returns a value, hence EXPECT
    // and the early return.
    auto r = NewRunner(registry_).Run(ctx_, core::ToolCall{"", "call-1", name, args});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    EXPECT_EQ(r->Output.find("s3cr3t"), std::string::npos) << r->Output;
    return *r;
  }
  kit::JSON Ok(const std::string& name, const std::string& args) {
    auto r = Call(name, args);
    EXPECT_FALSE(r.IsError) << r.Output;
    auto j = kit::ParseJSON(r.Output);
    EXPECT_TRUE(j) << r.Output;
    return j ? *j : kit::JSON();
  }
  // Requires a tool error and strips the runner's prefix, so tests compare just the message: "tool
  // GetCustomModel execute: id is required" gives "id is required".
  std::string Err(const std::string& name, const std::string& args) {
    auto r = Call(name, args);
    EXPECT_TRUE(r.IsError) << r.Output;
    std::string prefix = "tool " + name + " execute: ";
    EXPECT_EQ(r.Output.substr(0, prefix.size()), prefix);
    // The min keeps the start in range: substr throws when it lies past the end, which would
    // happen with an output shorter than the prefix.
    return r.Output.substr(std::min(prefix.size(), r.Output.size()));
  }

  static kit::JSON CreateArgs(const std::string& name = "Local", const std::string& key = kKey) {
    return kit::JSON{{"name", name},         {"openai_api_key", key}, {"openai_model", "qwen"},
                     {"openai_base_url", "http://127.0.0.1:9/v1"}, {"chat_mode", "completions"},
                     {"extra_body", kit::JSON::object()},          {"max_steps", 40},
                     {"context_window", 32000}};
  }
  std::string Create(const std::string& name = "Local", const std::string& key = kKey) {
    return Ok("CreateCustomModel", CreateArgs(name, key).dump())["id"];
  }
  // Reads through the service rather than a tool, so the key comes back unmasked and can be
  // compared with kKey.
  persist::LLMModel Stored(const std::string& id) {
    auto m = svc_->GetCustomModel(ctx_, id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : persist::LLMModel{};
  }
  std::string StoredDefault() {
    auto s = engine_->Settings()->Get(ctx_);
    return s ? s->default_model_id : "<none>";
  }
  ::testing::fixtures::TempDir tmp_{"custommodel"};
  // Initialized from tmp_, so it must stay declared after it. Reverse destruction also keeps the
  // temp folder until the engine and the raw connection are gone.
  fs::path dir_ = tmp_.path();
  std::string dsn_;
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<settings::Service> svc_;
  std::shared_ptr<Registry> registry_;
  ::testing::fixtures::RawDB raw_;  // plants stored values behind the service
  kit::Context ctx_ = kit::Context::Background();
  ::testing::fixtures::LogCapture log_{::testing::fixtures::LogCapture::kLater};
};

TEST(MaskAPIKeyTest, ShowsOnlyTheLastFourOfLongKeys) {
  // The limit is tried on both sides: eight characters give stars alone, nine add the last four.
  // The Chinese key has 12 characters in 36 UTF-8 bytes, so a mask that counted bytes would cut
  // into a character.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcd", "****"},
      {"abcdefgh", "****"},
      {"abcdefghi", "****fghi"},
      {"sk-0123456789abcdefgh", "****efgh"},
      {"密钥密钥密钥密钥甲乙丙丁", "****甲乙丙丁"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(MaskAPIKey(key), want) << key;
}

TEST_F(CustomModelTest, SpecsAreAppToolsOfTheModelGroup) {
  struct Want {
    std::string name;
    bool parallel;
    std::string required;  // the required list as JSON; "" for none
  };
  // Sorted by tool name, as ListAll is expected to return them, not in the order CustomModelTools
  // makes them. Only the two tools that read are parallel.
  const Want wants[] = {
      {"CreateCustomModel", false,
       R"(["name","openai_api_key","openai_model","chat_mode","extra_body","max_steps","context_window"])"},
      {"DeleteCustomModel", false, R"(["id"])"},
      {"GetCustomModel", true, R"(["id"])"},
      {"ListCustomModels", true, ""},
      {"UpdateCustomModel", false, R"(["id"])"},
  };
  auto listed = registry_->ListAll();
  ASSERT_EQ(listed.size(), std::size(wants));
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    const auto& t = listed[i];
    EXPECT_EQ(t.Name, wants[i].name);
    EXPECT_EQ(t.Source, "app");
    EXPECT_EQ(t.Group, "model");
    EXPECT_EQ(t.DefaultPermission, "auto");
    auto spec = registry_->Get(t.Name).value()->Spec();
    EXPECT_FALSE(spec.Description.empty()) << spec.Name;
    EXPECT_EQ(spec.Parallel, wants[i].parallel);
    EXPECT_EQ(spec.Timeout.count(), 0);
    EXPECT_EQ(spec.Parameters.Get()["type"], "object");
    EXPECT_TRUE(spec.Parameters.Get()["properties"].is_object());
    if (wants[i].required.empty()) {
      EXPECT_FALSE(spec.Parameters.Get().contains("required"));
    } else {
      EXPECT_EQ(kit::Dump(spec.Parameters.Get()["required"]), wants[i].required);
    }
  }
  auto update = registry_->Get("UpdateCustomModel").value()->Spec().Parameters.Get()["properties"];
  // Nine is id plus the eight fields that CreateArgs fills.
  EXPECT_EQ(update.size(), 9u);
  EXPECT_EQ(update["extra_body"]["type"], "object");
  EXPECT_EQ(update["openai_api_key"]["description"], "接口密钥；省略则不变");
  EXPECT_EQ(registry_->Get("ListCustomModels").value()->Spec().Parameters.Get()["properties"].size(), 0u);
}

TEST_F(CustomModelTest, ListsNothingAsAnEmptyArray) {
  // The tool needs no arguments, so empty text, null and unknown keys pass; the array below fails
  // because it is not an object.
  for (std::string args : {"", "{}", "null", R"({"whatever":1})"}) {
    auto r = Call("ListCustomModels", args);
    EXPECT_FALSE(r.IsError) << args;
    EXPECT_EQ(r.Output, "[]") << args;
  }
  EXPECT_EQ(Err("ListCustomModels", "[1]"), "decode tool args: json: cannot unmarshal array into the arguments object");
}

TEST_F(CustomModelTest, CreateStoresTheModelAndShowsItMasked) {
  auto r = Call("CreateCustomModel", CreateArgs().dump());
  ASSERT_FALSE(r.IsError) << r.Output;
  // The ordered parse keeps the keys as the output wrote them, so the comparison below also fixes
  // the field order.
  auto v = kit::ParseOrderedJSON(r.Output);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "openai_api_key", "openai_model", "openai_base_url",
                                            "chat_mode", "extra_body", "max_steps", "context_window", "created_at",
                                            "updated_at"}));
  std::string id = (*v)["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ((*v)["openai_api_key"], kKeyMask);
  EXPECT_EQ((*v)["extra_body"], kit::OrderedJSON::object());
  EXPECT_EQ((*v)["max_steps"], 40);
  // The pattern takes a fraction of one to nine digits whose last is not zero: ".5Z" passes,
  // ".50Z" and ".0Z" do not.
  EXPECT_TRUE(std::regex_match(std::string((*v)["created_at"]),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")));
  EXPECT_EQ(Stored(id).openai_api_key, kKey);
  // The first model becomes the default; a second does not take its place.
  EXPECT_EQ(StoredDefault(), id);
  Create("Second");
  EXPECT_EQ(StoredDefault(), id);

  // Views come back oldest first, with the stored extra body as an object.
  auto list = Ok("ListCustomModels", "{}");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[1]["name"], "Second");
  EXPECT_EQ(Ok("GetCustomModel", kit::JSON{{"id", " " + id + " "}}.dump())["id"], id);
}

TEST_F(CustomModelTest, CreateRefusesInvalidModels) {
  auto without = [](std::initializer_list<const char*> drop, kit::JSON args = CreateArgs()) {
    for (auto k : drop) args.erase(k);
    return args.dump();
  };
  auto with = [](const char* key, kit::JSON value) {
    auto args = CreateArgs();
    args[key] = std::move(value);
    return args.dump();
  };
  // Apart from the empty text, each case differs from a valid set in one key, so the message comes
  // from that change. A missing number fails the range rule, a null extra_body counts as missing,
  // and a string holding JSON text is still a string.
  const std::pair<std::string, std::string> cases[] = {
      {without({"extra_body"}), "extra_body is required"},
      {with("extra_body", nullptr), "extra_body is required"},
      {with("extra_body", R"({"a":1})"),
       "extra_body must be a JSON object: cannot decode string into an object"},
      {with("extra_body", kit::JSON::array()), "extra_body must be a JSON object: cannot decode array into an object"},
      {without({"max_steps"}), "max_steps must be > 0"},
      {without({"context_window"}), "context_window must be > 0"},
      {with("chat_mode", "stream"), "unknown chat_mode: stream"},
      {with("openai_api_key", "  "), "openai_api_key is required"},
      {"", "tool arguments are required"},
      // The decoding failure is logged; the key in the same arguments is not.
      {with("max_steps", "40"), "decode tool args: json: cannot unmarshal string into field max_steps of type int64"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Err("CreateCustomModel", args), want);
  }
  {
    auto lines = log_.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("decode tool args:"); }));
  }
  // A refused create must leave nothing behind, neither a record nor a default.
  EXPECT_EQ(Call("ListCustomModels", "{}").Output, "[]");
  EXPECT_EQ(StoredDefault(), "<none>");
}

TEST_F(CustomModelTest, UpdateMergesOverTheStoredModel) {
  std::string id = Create();
  persist::LLMModel before = Stored(id);

  // The id selects the model and does not count as a change, and a null field counts as omitted.
  EXPECT_EQ(Err("UpdateCustomModel", kit::JSON{{"id", id}}.dump()), "at least one field is required to update");
  EXPECT_EQ(Err("UpdateCustomModel", kit::JSON{{"id", id}, {"name", nullptr}}.dump()),
            "at least one field is required to update");

  auto v = Ok("UpdateCustomModel", kit::JSON{{"id", id}, {"max_steps", 60}}.dump());
  EXPECT_EQ(v["max_steps"], 60);
  persist::LLMModel after = Stored(id);
  EXPECT_EQ(after.max_steps, 60);
  EXPECT_EQ(after.openai_api_key, kKey);
  EXPECT_EQ(after.name, before.name);
  EXPECT_EQ(after.openai_model, before.openai_model);
  EXPECT_EQ(after.openai_base_url, before.openai_base_url);
  EXPECT_EQ(after.chat_mode, before.chat_mode);
  EXPECT_EQ(after.extra_body, before.extra_body);
  EXPECT_EQ(after.context_window, before.context_window);
  EXPECT_EQ(after.created_at, before.created_at);

  // A whole view sent back, mask included, keeps the stored key.
  auto view = Ok("GetCustomModel", kit::JSON{{"id", id}}.dump());
  view["name"] = "Renamed";
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it would become 9007199254740992.
  // The stored text checked below shows that the integer survives exactly.
  view["extra_body"] = kit::JSON{{"temperature", 0.2}, {"top_k", 9007199254740993}};
  // The view's key is "****wxyz". Were it taken as a new key, the real one would be lost. The view
  // also carries created_at and updated_at, which the update has to accept.
  v = Ok("UpdateCustomModel", view.dump());
  EXPECT_EQ(v["name"], "Renamed");
  EXPECT_EQ(v["openai_api_key"], kKeyMask);
  EXPECT_EQ(Stored(id).openai_api_key, kKey);
  EXPECT_EQ(Stored(id).extra_body, R"({"temperature":0.2,"top_k":9007199254740993})");

  // A new key replaces it; an empty one is refused and changes nothing.
  v = Ok("UpdateCustomModel", kit::JSON{{"id", id}, {"openai_api_key", "sk-s3cr3t-other-abcd"}}.dump());
  EXPECT_EQ(v["openai_api_key"], "****abcd");
  EXPECT_EQ(Stored(id).openai_api_key, "sk-s3cr3t-other-abcd");
  // Present but empty differs from omitted: an empty key goes to validation and fails, where a
  // missing one keeps the stored key.
  EXPECT_EQ(Err("UpdateCustomModel", kit::JSON{{"id", id}, {"openai_api_key", ""}}.dump()),
            "openai_api_key is required");
  EXPECT_EQ(Err("UpdateCustomModel", kit::JSON{{"id", id}, {"chat_mode", "chat"}}.dump()),
            "unknown chat_mode: chat");
  EXPECT_EQ(Stored(id).openai_api_key, "sk-s3cr3t-other-abcd");
  EXPECT_EQ(Stored(id).chat_mode, "completions");

  // The base URL may be cleared.
  EXPECT_EQ(Ok("UpdateCustomModel", kit::JSON{{"id", id}, {"openai_base_url", ""}}.dump())["openai_base_url"], "");
  // The id has the right form but no record. The name is there to get the call past the rule that
  // at least one field is needed.
  EXPECT_EQ(Err("UpdateCustomModel", kit::JSON{{"id", "0123456789abcdef0123456789abcdee"}, {"name", "x"}}.dump()),
            "model not found");
}

TEST_F(CustomModelTest, DeleteAnswersTheTrimmedIDAndKeepsTheDefaultRule) {
  // The model created first is the default. The second one makes the refusal below apply, since a
  // lone default may be deleted.
  std::string first = Create("First");
  std::string second = Create("Second");
  EXPECT_EQ(Err("DeleteCustomModel", kit::JSON{{"id", first}}.dump()),
            "cannot delete the default model; set another default first");
  auto r = Call("DeleteCustomModel", kit::JSON{{"id", "\t" + second + " "}}.dump());
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, R"({"id":")" + second + R"(","ok":true})");
  EXPECT_EQ(Err("GetCustomModel", kit::JSON{{"id", second}}.dump()), "model not found");
  EXPECT_EQ(Err("DeleteCustomModel", kit::JSON{{"id", second}}.dump()), "model not found");
  // The only model left, though the default, may go.
  EXPECT_FALSE(Call("DeleteCustomModel", kit::JSON{{"id", first}}.dump()).IsError);
  EXPECT_EQ(Call("ListCustomModels", "").Output, "[]");
}

TEST_F(CustomModelTest, ViewsShowStoredValuesAsTheyAre) {
  // Both records are later changed behind the service, because the tools refuse an empty key and
  // an extra body that is not an object.
  std::string a = Create("A");
  // Six characters long, so its view must be stars alone; the last four would give away most of
  // it.
  std::string b = Create("B", "s3cr3t");
  // An empty key stays empty; times drop trailing zeros and a zero fraction.
  raw_.Exec("UPDATE llm_models SET openai_api_key = '', created_at = ?, updated_at = ? WHERE id = ?",
          {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09.5Z", a});
  auto v = Ok("GetCustomModel", kit::JSON{{"id", a}}.dump());
  EXPECT_EQ(v["openai_api_key"], "");
  EXPECT_EQ(v["created_at"], "2024-05-06T07:08:09Z");
  EXPECT_EQ(v["updated_at"], "2024-05-06T07:08:09.5Z");
  EXPECT_EQ(Ok("GetCustomModel", kit::JSON{{"id", b}}.dump())["openai_api_key"], "****");

  // A stored extra body that is no object fails the view, and with it the list.
  raw_.Exec("UPDATE llm_models SET extra_body = ? WHERE id = ?", {"[1]", b});
  EXPECT_EQ(Err("GetCustomModel", kit::JSON{{"id", b}}.dump()),
            "extra_body must be a JSON object: cannot decode array into an object");
  EXPECT_EQ(Err("ListCustomModels", "{}"), "extra_body must be a JSON object: cannot decode array into an object");
}

// Counts the calls that reach the service.
class CountingModels : public CustomModels {
 public:
  // The preset's extra body is a valid object, so it would not make a view fail. An empty list in
  // the output therefore means the preset was left out, not that an error hid it.
  kit::Result<std::vector<persist::LLMModel>> ListCustomModels(const kit::Context&) override {
    ++calls;
    persist::LLMModel preset;
    preset.id = "preset:hosted";
    preset.extra_body = "{}";
    return std::vector<persist::LLMModel>{preset};
  }
  kit::Result<persist::LLMModel> GetCustomModel(const kit::Context&, std::string_view) override {
    ++calls;
    return kit::Fail("unexpected");
  }
  kit::Result<persist::LLMModel> CreateModel(const kit::Context&, persist::LLMModel) override {
    ++calls;
    return kit::Fail("unexpected");
  }
  kit::Result<persist::LLMModel> UpdateCustomModel(const kit::Context&, std::string_view, persist::LLMModel) override {
    ++calls;
    return kit::Fail("unexpected");
  }
  kit::Status DeleteModel(const kit::Context&, std::string_view) override {
    ++calls;
    return kit::Fail("unexpected");
  }
  int calls = 0;
};

TEST_F(CustomModelTest, RefusesPresetAndBlankIDsWithoutCallingTheService) {
  auto api = std::make_shared<CountingModels>();
  Wire(api);
  // The id is trimmed before the prefix is tested, so " preset:gpt-4o " is caught too. The name
  // gives UpdateCustomModel a field to change, which rules out its missing-field error.
  for (std::string tool : {"GetCustomModel", "UpdateCustomModel", "DeleteCustomModel"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(Err(tool, R"({"id":" preset:gpt-4o ","name":"x"})"), "preset models are not accessible: preset:gpt-4o");
    EXPECT_EQ(Err(tool, R"({"id":"  ","name":"x"})"), "id is required");
    EXPECT_EQ(Err(tool, R"({"name":"x"})"), "id is required");
    // The text stops inside the id string. Arguments cut short are refused whole, so a partial id
    // selects no model.
    EXPECT_EQ(Err(tool, R"({"id":"abc)"),
              "decode tool args: unexpected end of JSON input; arguments JSON truncated; tool was not executed");
  }
  EXPECT_EQ(api->calls, 0);
  // A preset that reaches the list is never shown.
  EXPECT_EQ(Call("ListCustomModels", "{}").Output, "[]");
  EXPECT_EQ(api->calls, 1);
}

TEST_F(CustomModelTest, EveryToolNeedsTheService) {
  // A settings service that was never made counts as none.
  Wire(std::shared_ptr<settings::Service>());
  for (std::string tool :
       {"ListCustomModels", "GetCustomModel", "CreateCustomModel", "UpdateCustomModel", "DeleteCustomModel"}) {
    // Checked before the arguments are read.
    EXPECT_EQ(Err(tool, ""), "custom model service is not configured") << tool;
  }
}

}  // namespace
}  // namespace harness::tool::builtin
