// The workspace routes whose answers come through the composition's
// adapters, against the composed server: the datasources over the MCP
// manager and the reference MCP server (views with masked headers, raw-body
// import and edit, connect and disconnect), and the profile onboarding over
// the instance manager, started once by two requests at once.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/datasource/service.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/mcppeers/peers.h"

namespace cmd::server {
namespace {

using testing::apiserver::Server;
namespace fm = ::testing::fakemodel;

// Text that does not parse comes back as a default-constructed JSON value instead of failing here,
// so the caller's own checks have to catch a bad body.
kit::JSON Parse(const std::string& text) {
  auto v = kit::ParseJSON(text);
  return v ? *v : kit::JSON();
}

// The complete key list of a datasource view, in the order it is written. The import test walks it
// in step with the reply, so adding, dropping or moving a view field needs the same change here.
const char* const kViewKeys[] = {"id",          "code",          "name",      "name_zh", "description", "category_id",
                                 "category_name", "mcp_url",     "mcp_server_id", "headers", "connected", "tools",
                                 "featured",    "sort_order",    "enabled",   "created_at", "updated_at"};

TEST(DatasourceRoutes, ImportConnectEditAndDisconnectShowHeadersMasked) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  const std::string url = testing::mcppeers::SharedURL("streamableHttp");
  ASSERT_FALSE(url.empty());

  auto empty = server->Do("POST", "/api/datasources", "");
  EXPECT_EQ(empty.status, 400) << empty.body;

  std::string doc = R"({"category_id":"hub","mcpServers":{"Everything":{"url":")" + url + R"("}}})";
  auto created = server->Do("POST", "/api/datasources", doc);
  ASSERT_EQ(created.status, 200) << created.body;
  // Keys in the order of the view.
  auto ordered = kit::ParseOrderedJSON(created.body);
  ASSERT_TRUE(ordered);
  const auto& view = (*ordered)["items"][0];
  size_t i = 0;
  for (const auto& [key, value] : view.items()) {
    // Stops an extra key in the view from reading past the end of the array; the count compared
    // after the loop catches a missing one.
    ASSERT_LT(i, std::size(kViewKeys));
    EXPECT_EQ(key, kViewKeys[i++]);
  }
  EXPECT_EQ(i, std::size(kViewKeys));
  std::string id = view["id"];
  EXPECT_TRUE(view["connected"].get<bool>());
  EXPECT_EQ(view["headers"], kit::OrderedJSON::object());

  // A key of two spaces counts as no key at all. This runs before the successful connect, while
  // the datasource still has no headers.
  auto [status, body] = server->Call("POST", "/api/datasources/" + id + "/connect", kit::JSON{{"api_key", "  "}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "api_key is required");

  std::tie(status, body) =
      server->Call("POST", "/api/datasources/" + id + "/connect", kit::JSON{{"api_key", "key-1234567890"}});
  ASSERT_EQ(status, 200) << body.dump();
  // The stored header is "Bearer key-1234567890", and the view shows eight asterisks plus its last
  // four characters, 7890. The search on the next line covers the whole reply, so the key may not
  // appear in another field either.
  EXPECT_EQ(body["headers"], kit::JSON({{"Authorization", "********7890"}}));
  EXPECT_EQ(body.dump().find("key-1234567890"), std::string::npos);

  // The masked value sent back keeps the stored key.
  std::string edit = R"({"mcpServers":{"Everything":{"url":")" + url +
                     R"(","headers":{"Authorization":"********7890"}}}})";
  auto edited = server->Do("PUT", "/api/datasources/" + id, edit);
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(Parse(edited.body)["headers"], kit::JSON({{"Authorization", "********7890"}}));
  // The HTTP views carry just the mask, so what the edit really stored has to be read through the
  // service. The value also shows that connect put "Bearer " in front of the bare key.
  auto ds = server->services().datasources->GetLinked(kit::Context::Background(), id);
  ASSERT_TRUE(ds) << ds.error().message();
  EXPECT_EQ(ds->Headers.at("Authorization"), "Bearer key-1234567890");

  std::tie(status, body) = server->Call("GET", "/api/datasources");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["headers"], kit::JSON({{"Authorization", "********7890"}}));

  // The datasource was imported with category_id "hub" and still exists here, so this has to come
  // before its deletion below.
  std::tie(status, body) = server->Call("DELETE", "/api/datasource-categories/hub");
  EXPECT_EQ(status, 409) << body.dump();

  std::tie(status, body) = server->Call("POST", "/api/datasources/" + id + "/disconnect");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, kit::JSON({{"ok", true}}));
  // Disconnecting twice is an error, not a no-op. The message names the datasource "everything",
  // the lower-case form of the imported name.
  std::tie(status, body) = server->Call("POST", "/api/datasources/" + id + "/disconnect");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "datasource everything: datasource is not connected");

  std::tie(status, body) = server->Call("GET", "/api/datasources");
  ASSERT_EQ(status, 200);
  // Disconnecting keeps the datasource but resets its link. Headers and tools are expected as an
  // empty object and an empty array, not as null or missing fields.
  EXPECT_EQ(body[0]["mcp_server_id"], "");
  EXPECT_EQ(body[0]["connected"], false);
  EXPECT_EQ(body[0]["headers"], kit::JSON::object());
  EXPECT_EQ(body[0]["tools"], kit::JSON::array());

  std::tie(status, body) = server->Call("DELETE", "/api/datasources/" + id);
  EXPECT_EQ(status, 200);
  std::tie(status, body) = server->Call("DELETE", "/api/datasources/" + id);
  EXPECT_EQ(status, 404);
}

// Holding back the model's answer keeps the first instance running until all three requests are
// answered. If it could finish early, a later request might rightly start a new instance and the
// equal ids would prove nothing.
TEST(ProfileRoutes, TwoOnboardingStartsAtOnceStartOneInstance) {
  auto fake = fm::Server::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  auto server = Server::Start();
  ASSERT_TRUE(server);
  std::string model = server->AddModel((*fake)->base_url());
  ASSERT_FALSE(model.empty());
  // The instance waits for its model, which answers only when told.
  std::promise<void> release;
  // A shared_future can be copied into the handler and waited on by several model requests; a
  // plain future can only be moved.
  auto released = release.get_future().share();
  (*fake)->SetFallback([released](const fm::RecordedRequest&) {
    released.wait();
    return fm::chat::Answer("r", {"你好"});
  });
  auto start = [&] { return server->Call("POST", "/api/profile/onboarding", kit::JSON{{"model_id", model}}); };
  // The async policy gives each request its own thread. A deferred call would run inside get(),
  // one after the other, and never overlap.
  auto a = std::async(std::launch::async, start);
  auto b = std::async(std::launch::async, start);
  auto [sa, ba] = a.get();
  auto [sb, bb] = b.get();
  ASSERT_EQ(sa, 200) << ba.dump();
  ASSERT_EQ(sb, 200) << bb.dump();
  EXPECT_FALSE(ba.value("id", "").empty());
  EXPECT_EQ(ba.value("id", ""), bb.value("id", ""));
  EXPECT_EQ(ba.value("title", ""), "先认识一下");
  // While it runs, a request without a body answers the same instance.
  auto again = server->Do("POST", "/api/profile/onboarding", "");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Parse(again.body).value("id", ""), ba.value("id", ""));
  // A handler may still be blocked in released.wait(), and only this lets it return, so it comes
  // before Stop.
  release.set_value();
  (*fake)->Stop();
}

}  // namespace
}  // namespace cmd::server
