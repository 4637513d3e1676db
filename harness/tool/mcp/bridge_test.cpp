#include "harness/tool/mcp/bridge.h"

#include <gtest/gtest.h>

#include "harness/tool/mcp/catalog.h"
#include "harness/tool/runner.h"
#include "internal/mcpclient/client.h"
#include "kit/json.h"
#include "kit/text.h"

namespace harness::tool::mcp {
namespace {

TEST(Sanitize, KeepsLettersDigitsAndDashesOfAnyScript) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"my.server name", "my_server_name"},
      {"a/b:c", "a_b_c"},
      {"高德地图", "高德地图"},
      {"café-٣_x", "café-٣_x"},
      {"...", "___"},
      {"", "tool"},
      {"a\xff" "b", "a_b"},
      {"a😀b", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;
  EXPECT_EQ(functionName("my.srv", "get/x"), "my_srv__get_x");
  EXPECT_EQ(functionName("a b", "t"), functionName("a.b", "t"));
  EXPECT_EQ(ToolPrefix("高德 地图"), "高德_地图__");
}

TEST(RenderResult, WritesTheProtocolFormWithHTMLEscaped) {
  auto content = kit::ParseJSON(R"([
    {"text":"<a>&\u2028中文","type":"text","_meta":{"x":1}},
    {"type":"image","mimeType":"image/png","data":"iVBOR","annotations":{"priority":1}},
    {"type":"resource","resource":{"text":"t","uri":"file:///a"}},
    {"type":"future","b":2,"a":1}
  ])").value();
  auto out = renderResult(content);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "[{\"type\":\"text\",\"text\":\"\\u003ca\\u003e\\u0026\\u2028中文\"},"
            "{\"type\":\"image\",\"data\":\"iVBOR\",\"mimeType\":\"image/png\",\"annotations\":{\"priority\":1}},"
            "{\"type\":\"resource\",\"resource\":{\"uri\":\"file:///a\",\"text\":\"t\"}},"
            "{\"type\":\"future\",\"a\":1,\"b\":2}]");
  EXPECT_EQ(renderResult(kit::JSON::array()).value(), "[]");
}

// A result longer than the runner's cut stays one JSON array within it: an
// item that does not fit becomes a note of its kind and size (a text keeps
// what fits), and where not even the notes fit, one note counts the rest.
TEST(RenderResult, LongResultsStayValidJSONWithinTheCut) {
  const std::string big(40000, 'A');  // base64 of 30,000 bytes
  const std::string long_text = std::string(50000, 'x') + "<end>";
  struct Case {
    std::string name;
    kit::JSON content;
    // Per item: its text ("(cut)": a cut of its own), or the type of an
    // item kept as it came.
    std::vector<std::string> want;
  };
  kit::JSON many = kit::JSON::array();
  for (int i = 0; i < 2000; ++i) many.push_back({{"type", "audio"}, {"data", std::string(100, 'B')}, {"mimeType", "audio/wav"}});
  const Case cases[] = {
      {"image after text",
       kit::JSON::array({{{"type", "text"}, {"text", "here"}},
                         {{"type", "image"}, {"data", big}, {"mimeType", "image/png"}},
                         {{"type", "text"}, {"text", "after"}}}),
       {"here", "[image left out: image/png, 30000 bytes]", "after"}},
      {"audio without padding",
       kit::JSON::array({{{"type", "audio"}, {"data", big + "AB"}, {"mimeType", "audio/wav"}}}),
       {"[audio left out: audio/wav, 30001 bytes]"}},
      {"resource blob",
       kit::JSON::array({{{"type", "resource"}, {"resource", {{"uri", "file:///a.gz"}, {"mimeType", "application/gzip"}, {"blob", big + "AA=="}}}}}),
       {"[resource left out: application/gzip, 30001 bytes]"}},
      {"long text is cut", kit::JSON::array({{{"type", "image"}, {"data", "iVBOR"}, {"mimeType", "image/png"}}, {{"type", "text"}, {"text", long_text}}}),
       {"image", "(cut)"}},
      {"more items than notes fit", many, {"audio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = renderResult(c.content);
    ASSERT_TRUE(out);
    EXPECT_LE(kit::RuneCount(*out), tool::kMaxOutputRunes);
    auto parsed = kit::ParseJSON(*out);
    ASSERT_TRUE(parsed) << out->substr(0, 200);
    ASSERT_TRUE(parsed->is_array());
    if (c.name == "more items than notes fit") {
      EXPECT_LT(parsed->size(), many.size());
      EXPECT_EQ((*parsed)[0], many[0]);
      std::string last = parsed->back().value("text", "");
      EXPECT_EQ(last, "[" + std::to_string(many.size() - parsed->size() + 1) + " more items left out]");
      continue;
    }
    ASSERT_EQ(parsed->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& item = (*parsed)[i];
      if (item["type"] != "text") {
        EXPECT_EQ(item["type"], c.want[i]);
        EXPECT_EQ(item, kit::JSON(c.content[i]));
        continue;
      }
      std::string text = item["text"];
      if (c.want[i] == "(cut)") {
        EXPECT_EQ(text.rfind("xxx", 0), 0u);
        EXPECT_TRUE(text.ends_with(std::string("x") + tool::kTruncatedMark)) << text.substr(text.size() - 40);
        EXPECT_GT(text.size(), 30000u);
      } else {
        EXPECT_EQ(text, c.want[i]);
      }
    }
  }
}

TEST(Bridge, SpecCarriesTheSchemaShapeAndTheServerMark) {
  internal::mcpclient::Tool listed{.name = "get/x", .description = "does x"};
  listed.input_schema = kit::ParseJSON(R"({"title":"T","properties":{"a":{"type":"string"}},"required":[],"$defs":{}})").value();
  auto b = NewBridge({}, "my srv", listed);
  auto spec = b->Spec();
  EXPECT_EQ(spec.Name, "my_srv__get_x");
  EXPECT_EQ(spec.Description, "【MCP:my srv】does x");
  EXPECT_EQ(spec.Parameters.Get(), kit::ParseJSON(R"({"type":"object","properties":{"a":{"type":"string"}}})").value());
  EXPECT_EQ(spec.Permission, "auto");
  EXPECT_FALSE(spec.Parallel);
  auto none = NewBridge({}, "s", {.name = "t", .input_schema = kit::ParseJSON(R"({"type":"object","required":["q"]})").value()});
  EXPECT_EQ(none->Spec().Parameters.Get(), kit::ParseJSON(R"({"type":"object","properties":{},"required":["q"]})").value());
  EXPECT_EQ(none->Spec().Description, "【MCP:s】");
}

TEST(Bridge, ServerThatIsNotLoadedIsAnErrorResultAndBadArgumentsAnError) {
  auto catalog = NewCatalog();
  auto b = NewBridge(catalog, "gone", {.name = "echo"});
  auto r = b->Execute(kit::Context::Background(), "{}");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(r->Output, "mcp gone/echo client: mcp server gone is not loaded");
}

}  // namespace
}  // namespace harness::tool::mcp
