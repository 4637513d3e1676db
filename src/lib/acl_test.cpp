/*
 * Pins the command table that CommandAuthority::Build produces and the answers Decide gives from
 * it, then the two matching helpers, UrlPattern::Parse and GlobMatch. The first test reads the
 * table itself through allowed() and denied(), so adding or removing a grant fails there. The
 * second goes through Decide alone and compares the part of the refusal text that names the
 * command and the reason. The tests share no state: those that need an authority build their own.
 */
#include "src/lib/acl.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace src::lib {
namespace {

using ::testing::HasSubstr;

TEST(CommandAuthorityTest, GrantsNinetyEightCommandsToMainOnly) {
  CommandAuthority a = CommandAuthority::Build();
  EXPECT_EQ(a.allowed().size(), 98u);
  EXPECT_TRUE(a.denied().empty());
  EXPECT_FALSE(a.AppDeclaresPermissions());

  std::map<std::string, int> per_group;
  for (const auto& [command, grants] : a.allowed()) {
    per_group[command.substr(0, command.find('.'))]++;
    // These two commands carry the same round of three grants twice, hence 6 instead of 3. The
    // switch below relies on the length being a multiple of three.
    bool twice = command == "window.is_maximized" || command == "window.internal_toggle_maximize";
    ASSERT_EQ(grants.size(), twice ? 6u : 3u) << command;
    for (size_t i = 0; i < grants.size(); ++i) {
      const Grant& g = grants[i];
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << command;
      EXPECT_TRUE(g.webviews.empty()) << command;
      EXPECT_FALSE(g.scope) << command;
      // Grants come in rounds of three in a fixed order: embedded pages, the bare server address,
      // the server address with a path wildcard. In a list of six, index 4 gives 4 % 3 = 1 and
      // must be the bare address again.
      switch (i % 3) {
        case 0:
          EXPECT_TRUE(g.local) << command;
          break;
        case 1:
          // Stops the test here when there is no remote pattern, because the next line
          // dereferences the optional.
          ASSERT_TRUE(g.remote) << command;
          EXPECT_EQ(g.remote->text, "http://127.0.0.1:*");
          break;
        case 2:
          ASSERT_TRUE(g.remote) << command;
          EXPECT_EQ(g.remote->text, "http://127.0.0.1:*/*");
          break;
      }
    }
  }
  // The counts add up to the 98 checked above. A command that moved from one group to another
  // would leave that total intact and fail only here.
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 8},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"webview", 4},
                                                   {"window", 34}}));
}

TEST(CommandAuthorityTest, DecidesByWindowPageAndCommand) {
  CommandAuthority a = CommandAuthority::Build();
  struct Case {
    std::string command;
    std::string window;
    std::string url;
    std::optional<uint16_t> server_port;
    std::string refusal;  // empty: allowed
  };
  const std::string server = "http://127.0.0.1:4000/";
  std::vector<Case> cases = {
      // The server's pages in main, any path, query or fragment.
      {"window.minimize", "main", server, 4000, ""},
      {"window.maximize", "main", "http://127.0.0.1:4000/chat/1?x=2#top", 4000, ""},
      {"window.unmaximize", "main", "http://127.0.0.1:4000", 4000, ""},
      {"window.toggle_maximize", "main", server, 4000, ""},
      {"window.close", "main", server, 4000, ""},
      {"window.start_dragging", "main", server, 4000, ""},
      {"window.is_maximized", "main", server, 4000, ""},
      {"app.version", "main", server, 4000, ""},
      // The embedded page in main.
      {"window.minimize", "main", "halvora://localhost/index.html", std::nullopt, ""},
      // Operations outside the table.
      {"window.set_title", "main", server, 4000, "not allowed"},
      {"window.set_size", "main", server, 4000, "not allowed"},
      {"window.set_position", "main", server, 4000, "not allowed"},
      {"window.hide", "main", server, 4000, "not allowed"},
      {"window.show", "main", server, 4000, "not allowed"},
      {"window.create", "main", server, 4000, "not allowed"},
      // The splash window may call nothing.
      {"window.minimize", "splash", "halvora://localhost/index.html", 4000, "not allowed"},
      {"app.name", "splash", server, 4000, "not allowed"},
      // Pages that are not this application's.
      {"window.minimize", "main", "http://127.0.0.1:4001/", 4000, "not allowed"},
      {"window.minimize", "main", server, std::nullopt, "not allowed"},
      {"window.minimize", "main", "http://localhost:4000/", 4000, "not allowed"},
      {"window.minimize", "main", "https://127.0.0.1:4000/", 4000, "not allowed"},
      {"window.minimize", "main", "http://127.0.0.1@example.com:4000/", 4000, "not allowed"},
      {"window.minimize", "main", "http://example.com/", 4000, "not allowed"},
      {"window.minimize", "main", "about:blank", 4000, "not allowed"},
      // Commands that do not exist.
      {"window.fly", "main", server, 4000, "not found"},
      {"shell.execute", "main", server, 4000, "not found"},
  };
  for (const Case& c : cases) {
    // The window's label doubles as the web view's label, since the grants hold no web view
    // patterns. The call holds views into c, which outlives it.
    kit::Status st = a.Decide({c.command, c.window, c.window, c.url, c.server_port});
    std::string label = c.command + " " + c.window + " " + c.url;
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a status that succeeded.
      EXPECT_TRUE(st) << label << ": " << st.error().message();
    } else {
      // A call that was wrongly allowed has no error to read, so the test must end before the next
      // line.
      ASSERT_FALSE(st) << label;
      EXPECT_THAT(st.error().message(), HasSubstr("command " + c.command + " " + c.refusal)) << label;
    }
  }
}

TEST(UrlPatternTest, AnEmptyOrRootPathMatchesEveryPath) {
  // Three spellings of "every path" that must all parse to the path "*", so that matching has a
  // single form to deal with.
  for (std::string_view text : {"http://127.0.0.1:*", "http://127.0.0.1:*/", "http://127.0.0.1:*/*"}) {
    auto p = UrlPattern::Parse(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->scheme, "http");
    EXPECT_EQ(p->host, "127.0.0.1");
    // The port "*" is held as an absent value, not as 0.
    EXPECT_FALSE(p->port);
    EXPECT_EQ(p->path, "*");
  }
  // A numeric port and a prefix path are kept as given, with the trailing star still in the path.
  auto fixed = UrlPattern::Parse("http://127.0.0.1:8080/app/*");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->port, 8080);
  EXPECT_EQ(fixed->path, "/app/*");
  // A pattern without a scheme is an error; no default scheme is filled in.
  EXPECT_FALSE(UrlPattern::Parse("127.0.0.1:*"));
}

TEST(GlobMatchTest, StarMatchesAnyRun) {
  EXPECT_TRUE(GlobMatch("main", "main"));
  // The pattern has to cover the whole text: "main" matches the start of "mainx" but leaves the x
  // over.
  EXPECT_FALSE(GlobMatch("main", "mainx"));
  EXPECT_FALSE(GlobMatch("main", "splash"));
  // A run may be empty, so a lone star matches even the empty text.
  EXPECT_TRUE(GlobMatch("*", ""));
  EXPECT_TRUE(GlobMatch("ma*n", "maiiin"));
  // The star can take the "i", but then no text is left for the "n" that must follow.
  EXPECT_FALSE(GlobMatch("ma*n", "mai"));
}

}  // namespace
}  // namespace src::lib
