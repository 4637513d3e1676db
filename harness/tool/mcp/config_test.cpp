/*
 * Exercises the document reader and the spec check through their public functions, mostly with
 * one-line JSON documents. Refusals are tables of input and expected message, so a change of
 * wording or of the order of checks shows up as a failed case. Accepted documents go through One,
 * which unwraps a single spec to be compared as a whole or by field. The package name test and the
 * validateSpec test call their functions directly.
 */
#include "harness/tool/mcp/config.h"

#include <gtest/gtest.h>

namespace harness::tool::mcp {
namespace {

TEST(ParseCursorJSON, RefusesEachBadDocumentWithItsMessage) {
  // Parser messages come from the JSON library, so such cases fix only the prefix that
  // ParseCursorJSON adds; the rest compare the full text.
  struct Case {
    std::string doc;
    std::string want;  // the whole message, or its start when it ends in "…"
  };
  const Case cases[] = {
      {"  \n", "mcp json is required"},
      {"{", "parse mcp json: …"},
      {"[1]", "parse mcp json: …"},
      {"{}", "mcp json must contain mcpServers"},
      {"null", "mcp json must contain mcpServers"},
      {R"({"mcpServers":null})", "mcp json must contain mcpServers"},
      {R"({"mcpServers":{}})", "mcpServers is empty"},
      {R"({"mcpServers":{"a":{"command":"x","args":[1]}}})", "parse mcp json: …"},
      {R"({"mcpServers":{"a":{"url":"http://h","headers":{"k":1}}}})", "parse mcp json: …"},
      {R"({"mcpServers":{" ":{"command":"x"}}})", "mcp server name is required"},
      {R"({"mcpServers":{"a":{"command":"x","env":"A=1"}}})", "mcp server a env: must be an object or string array"},
      {R"({"mcpServers":{"a":{"command":"x","env":{" ":"1"}}}})", "mcp server a env: env key is required"},
      {R"({"mcpServers":{"a":{"url":"ws://h","type":"WebSocket"}}})", "mcp server a: transport \"WebSocket\" is not supported"},
      {R"({"mcpServers":{"a":{"url":"http://h","type":"stdio"}}})", "mcp server a cannot mix url with stdio transport"},
      {R"({"mcpServers":{"a":{"type":"sse"}}})", "mcp server a url is required for transport sse"},
      {R"({"mcpServers":{"a":{"args":["x"]}}})", "mcp server a command is required"},
      {R"({"mcpServers":{"a":{"command":"npx","args":["-y","mcp-remote"]}}})", "mcp server a mcp-remote url is required"},
      {R"({"mcpServers":{"a":{"command":"npx","args":["mcp-remote","https://h","--header"]}}})",
       "mcp server a mcp-remote --header is missing value"},
      {R"({"mcpServers":{"a":{"command":"npx","args":["mcp-remote","https://h","-H","novalue"]}}})",
       "mcp server a mcp-remote header: must be \"Name: value\""},
      {R"({"mcpServers":{"a":{"command":"npx","args":["mcp-remote","https://h","--header=: v"]}}})",
       "mcp server a mcp-remote header: name is required"},
      {R"({"mcpServers":{"a":{"command":"npx","args":["mcp-remote","https://h","--header","A:  "]}}})",
       "mcp server a mcp-remote header: value is required"},
      {R"({"mcpServers":{"a":{"command":"npx","args":["mcp-remote","https://h","--transport"]}}})",
       "mcp server a mcp-remote --transport is missing value"},
      {R"({"mcpServers":{"a":{"command":"npx","args":["mcp-remote","https://h","--transport","ws"]}}})",
       "mcp server a mcp-remote: transport \"ws\" is not supported"},
      {R"({"mcpServers":{"a":{"command":"npx","args":["mcp-remote","https://h","--transport=stdio"]}}})",
       "mcp server a mcp-remote transport \"--transport=stdio\" is not supported"},
      {R"({"mcpServers":{"a":{"command":"npx","args":["mcp-remote","https://h","--transport",""]}}})",
       "mcp server a mcp-remote transport \"\" is not supported"},
      {R"({"mcpServers":{"a":{"command":"npx","args":["mcp-remote","https://h","http://i"]}}})",
       "mcp server a mcp-remote has multiple urls"},
  };
  for (const auto& c : cases) {
    auto got = ParseCursorJSON(c.doc);
    // The assertion must stop the test here, because the lines below read the error, which an
    // accepted document does not have.
    ASSERT_FALSE(got) << c.doc;
    if (c.want.ends_with("…")) {
      // The ellipsis takes more than one byte in UTF-8, so its length is measured; cutting a
      // single byte would leave part of the character in the prefix.
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_EQ(got.error().message().substr(0, prefix.size()), prefix) << c.doc << " gave " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.doc;
    }
  }
}

// Gives the only server of a document. On a refusal, or with any other number of servers, it
// returns an empty spec instead of reading a result that is not there, so the caller's comparison
// fails as well.
ServerSpec One(const std::string& doc) {
  auto got = ParseCursorJSON(doc);
  EXPECT_TRUE(got) << doc << ": " << (got ? "" : got.error().message());
  if (!got || got->size() != 1) return {};
  return got->front();
}

TEST(ParseCursorJSON, ChoosesTheTransport) {
  // The url loses its outer spaces, and a missing type gives http.
  EXPECT_EQ(One(R"({"mcpServers":{"a":{"url":" http://h/mcp "}}})"),
            (ServerSpec{.Name = "a", .URL = "http://h/mcp", .Transport = "http"}));
  // Keys are found in other letter cases too, and "SSE " is trimmed and lowered before it is
  // compared.
  EXPECT_EQ(One(R"({"MCPServers":{"a":{"URL":"http://h","Type":"SSE "}}})").Transport, "sse");
  EXPECT_EQ(One(R"({"mcpServers":{"a":{"url":"http://h","type":"Streamable-HTTP"}}})").Transport, "http");
  // A url wins over a command, whose parts are dropped; env stays.
  EXPECT_EQ(One(R"({"mcpServers":{"a":{"url":"http://h","command":"x","args":["y"],"env":{"K":"v"}}}})"),
            (ServerSpec{.Name = "a", .Env = {"K=v"}, .URL = "http://h", .Transport = "http"}));
  // A stdio entry keeps its args untrimmed and drops its headers.
  EXPECT_EQ(One(R"({"mcpServers":{" a ":{"command":" node ","args":[" x "],"headers":{"H":"v"},"env":["RAW","B=2"]}}})"),
            (ServerSpec{.Name = "a", .Command = "node", .Args = {" x "}, .Env = {"RAW", "B=2"}, .Transport = "stdio"}));
}

TEST(ParseCursorJSON, TurnsMCPRemoteIntoADirectConnection) {
  // The package is at index 1, so reading starts with the URL at index 2. The entry's own url must
  // not appear in the result, the --header value must replace "old", and X must survive from the
  // entry. The token "a:b" checks that only the first colon splits.
  auto spec = One(R"({"mcpServers":{"r":{"command":"npx","url":"http://ignored",
      "args":["-y","mcp-remote@latest","https://h/sse","--transport","sse","--header","Authorization: Bearer a:b"],
      "headers":{"Authorization":"old","X":"1"},"env":{"K":"v"}}}})");
  EXPECT_EQ(spec, (ServerSpec{.Name = "r",
                              .Env = {"K=v"},
                              .URL = "https://h/sse",
                              .Headers = {{"Authorization", "Bearer a:b"}, {"X", "1"}},
                              .Transport = "sse"}));
  // The launcher's own arguments before the package are not read.
  auto direct = One(R"({"mcpServers":{"r":{"command":"/opt/bin/mcp-remote/","args":["https://h","--header=A: 1"]}}})");
  // Here the command itself is the package, despite its directory and trailing slash, so reading
  // starts at argument 0. The one-argument form of the header is covered as well.
  EXPECT_EQ(direct.URL, "https://h");
  EXPECT_EQ(direct.Headers.at("A"), "1");
}

TEST(MCPRemote, NamesThePackageOnly) {
  // These cover the bare name, a version with outer spaces, a path with forward slashes, and a
  // path with backslashes that also ends in one.
  for (std::string_view w : {"mcp-remote", " mcp-remote@0.1.2 ", "node_modules/.bin/mcp-remote", "C:\\x\\mcp-remote\\"}) {
    EXPECT_TRUE(isMCPRemotePackage(w)) << w;
  }
  // Letter case, an extension, a longer name and a leading @ must each prevent a match.
  for (std::string_view w : {"", "MCP-Remote", "mcp-remote.js", "mcp-remote-x", "@mcp-remote", "x"}) {
    EXPECT_FALSE(isMCPRemotePackage(w)) << w;
  }
}

// Each case fills in just enough to pass the check before the one it aims at, which fixes the
// order name, transport, then url or command. The last case shows that Transport must already be
// in lower case.
TEST(ValidateSpec, RefusesIncompleteSpecsInOrder) {
  struct Case {
    ServerSpec spec;
    std::string want;
  };
  const Case cases[] = {
      {{}, "mcp server name is required"},
      {{.Name = "a"}, "mcp server a transport is required"},
      {{.Name = "a", .Transport = "http"}, "mcp server a url is required"},
      {{.Name = "a", .Transport = "sse"}, "mcp server a url is required"},
      {{.Name = "a", .Transport = "stdio"}, "mcp server a command is required"},
      {{.Name = "a", .Transport = "HTTP"}, "mcp server a transport \"HTTP\" is not supported"},
  };
  for (const auto& c : cases) {
    auto st = validateSpec(c.spec);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A complete stdio spec passes without a URL.
  EXPECT_TRUE(validateSpec({.Name = "a", .Command = "x", .Transport = "stdio"}));
}

}  // namespace
}  // namespace harness::tool::mcp
