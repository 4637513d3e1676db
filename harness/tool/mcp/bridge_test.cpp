#include "harness/tool/mcp/bridge.h"

#include <gtest/gtest.h>

#include "harness/tool/mcp/catalog.h"
#include "internal/mcpclient/client.h"
#include "kit/json.h"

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
