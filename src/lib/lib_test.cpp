/*
 * Tests the helpers and fixed data of the library: address parsing, page and link rules, reload
 * keys, window specs, size fitting, embedded assets, the bridge format, the context and the
 * instance id. Most tests feed literal inputs to one function and compare the values that come
 * back. The context test checks that the separately tested parts also arrive together, and that
 * the nonce in the context is the one written into the page script.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/lib/assets.h"
#include "src/lib/bridge.h"
#include "src/lib/config.h"
#include "src/lib/context.h"
#include "src/lib/geometry.h"
#include "src/lib/instance.h"
#include "src/lib/rules.h"
#include "src/lib/scripts.h"
#include "src/lib/url.h"

namespace src::lib {
namespace {

using ::testing::HasSubstr;

TEST(ParseUrlTest, SplitsTheParts) {
  // The scheme has to come out in lower case and the host without "User@", so that later
  // comparisons see one spelling.
  auto u = ParseUrl("HTTP://User@127.0.0.1:8080/a/b?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "f");

  auto bare = ParseUrl("halvora://localhost");
  ASSERT_TRUE(bare);
  // A missing path stays empty and does not become "/". A missing port or query is an absent
  // value.
  EXPECT_EQ(bare->path, "");
  EXPECT_FALSE(bare->port);
  EXPECT_FALSE(bare->query);

  auto v6 = ParseUrl("http://[::1]:3000/");
  ASSERT_TRUE(v6);
  // The brackets are removed, and the colons inside them are not taken for the start of the port.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 3000);

  // In order: empty text, no scheme, no "//" after the scheme, a port above 65535, an empty host,
  // and a port with a letter in it.
  for (std::string_view bad : {"", "/relative", "http:no-host", "http://127.0.0.1:99999/", "http://:80/",
                               "http://h:8a/"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

TEST(RulesTest, OnlyTheServerItselfCountsAsTheServerPage) {
  const std::string server = "http://127.0.0.1:3000";
  EXPECT_TRUE(IsServerPage("http://127.0.0.1:3000/", server));
  EXPECT_TRUE(IsServerPage("http://127.0.0.1:3000", server));
  EXPECT_TRUE(IsServerPage("http://127.0.0.1:3000/chat?id=1", server));
  // This address begins with the whole text of the server's, so a plain prefix comparison would
  // accept it. The next one is the reverse, a shortened port that is itself a prefix of the
  // server's address.
  EXPECT_FALSE(IsServerPage("http://127.0.0.1:30001/", server));
  EXPECT_FALSE(IsServerPage("http://127.0.0.1:300", server));
  EXPECT_FALSE(IsServerPage("halvora://localhost/index.html", server));
  // Hosts are compared as written: localhost does not count as 127.0.0.1.
  EXPECT_FALSE(IsServerPage("http://localhost:3000/", server));
}

TEST(RulesTest, ANewWindowLinkGoesToTheOpenerOrThroughALocalCopyOrNowhere) {
  const char* server = "http://127.0.0.1:3000";
  struct Case {
    const char* url;
    LinkKind kind;
  };
  // A link is a server file only when it has the server's own host and port and its path is "/api"
  // or lies below it. "/apix" shows that the match ends at a path segment, and port 30001 that the
  // whole port counts. Other http and https links go to the browser; the remaining schemes and the
  // empty text are refused.
  for (const Case& c : std::vector<Case>{
           {"https://example.com/a?b=1", LinkKind::kBrowser},
           {"http://example.com/api/x", LinkKind::kBrowser},
           {"http://127.0.0.1:3000/chat?id=1", LinkKind::kBrowser},
           {"http://127.0.0.1:3000/api/instances/i/uploads/f", LinkKind::kServerFile},
           {"http://127.0.0.1:3000/api", LinkKind::kServerFile},
           {"http://127.0.0.1:3000/apix", LinkKind::kBrowser},
           {"http://127.0.0.1:30001/api/x", LinkKind::kBrowser},
           {"file:///etc/passwd", LinkKind::kRefused},
           {"javascript:alert(1)", LinkKind::kRefused},
           {"data:text/html,x", LinkKind::kRefused},
           {"halvora://localhost/index.html", LinkKind::kRefused},
           {"", LinkKind::kRefused},
       }) {
    EXPECT_EQ(ClassifyNewWindowLink(c.url, server), c.kind) << c.url;
  }
}

TEST(RulesTest, ASuggestedFileNameStaysInsideItsFolder) {
  EXPECT_EQ(SafeFileName("附件.txt"), "附件.txt");
  // Only the part after the last separator survives, and a backslash counts as a separator as
  // well. A leading dot is kept.
  EXPECT_EQ(SafeFileName("../../.bashrc"), ".bashrc");
  EXPECT_EQ(SafeFileName("a\\b.txt"), "b.txt");
  // The last part here is "..", which would name the parent folder, so the fallback name replaces
  // it, as it does for empty input.
  EXPECT_EQ(SafeFileName("x/.."), "download");
  EXPECT_EQ(SafeFileName(""), "download");
  // Control characters are dropped, not replaced, so the letters around them close up.
  EXPECT_EQ(SafeFileName("a\nb\x01.txt"), "ab.txt");
  // Long names are cut to 200, counted in bytes by size().
  EXPECT_EQ(SafeFileName(std::string(300, 'x')).size(), 200u);
}

TEST(RulesTest, F5AndCtrlRAreReloadKeys) {
  struct Case {
    Key key;
    bool ctrl, alt, blocked;
  };
  // F5 is blocked whatever the modifiers in these rows. R is blocked with Ctrl, but no longer once
  // Alt is held too.
  for (const Case& c : std::vector<Case>{{Key::kF5, false, false, true},
                                         {Key::kF5, true, false, true},
                                         {Key::kF5, true, true, true},
                                         {Key::kR, true, false, true},
                                         {Key::kR, true, true, false},
                                         {Key::kR, false, false, false},
                                         {Key::kOther, true, false, false}}) {
    EXPECT_EQ(BlocksReload(c.key, c.ctrl, c.alt), c.blocked)
        << static_cast<int>(c.key) << " ctrl=" << c.ctrl << " alt=" << c.alt;
  }
}

TEST(ConfigTest, SplashThenMain) {
  auto windows = WindowSpecs();
  ASSERT_EQ(windows.size(), 2u);
  const WindowSpec& splash = windows[0];
  const WindowSpec& main = windows[1];
  EXPECT_EQ(splash.label, "splash");
  EXPECT_EQ(main.label, "main");
  // Compares addresses, not contents: the lookup must return the very element that WindowSpecs
  // exposes, not a copy.
  EXPECT_EQ(FindWindowSpec("main"), &main);
  EXPECT_EQ(FindWindowSpec("other"), nullptr);

  EXPECT_EQ(splash.width, 400);
  EXPECT_EQ(splash.height, 176);
  EXPECT_TRUE(splash.centered && splash.transparent && splash.always_on_top && splash.visible);
  EXPECT_FALSE(splash.resizable || splash.decorations || splash.maximizable || splash.minimizable);
  // The background must be present as well as fully transparent; an absent one would make the next
  // line invalid.
  ASSERT_TRUE(splash.background);
  EXPECT_EQ(splash.background->a, 0);

  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 840);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.resizable && main.decorations);
  EXPECT_FALSE(main.drop_intercepted);
  for (const WindowSpec& w : windows) {
    EXPECT_EQ(w.page, "/index.html");
    EXPECT_EQ(w.title, "Halvora");
    EXPECT_FALSE(w.devtools);
    EXPECT_TRUE(w.javascript);
  }
  EXPECT_EQ(AppIdentity().identifier, "com.korvel.desktop");
  EXPECT_EQ(AppIdentity().version, "0.2.3");
}

TEST(GeometryTest, AWindowFitsTheRoomBesideItsFrame) {
  // The frame is taken off the area first: 1280 - 2 = 1278 and 800 - 30 = 770, both less than the
  // wanted size.
  Size fit = FitWithin({1280, 840}, {1280, 800}, {2, 30});
  EXPECT_EQ(fit.width, 1278);
  EXPECT_EQ(fit.height, 770);

  Size roomy = FitWithin({1280, 840}, {1920, 1040}, {2, 30});
  EXPECT_EQ(roomy.width, 1280);
  EXPECT_EQ(roomy.height, 840);

  // Without a frame argument the border is zero, so the area itself is the limit.
  Size bare = FitWithin({1280, 840}, {1024, 768});
  EXPECT_EQ(bare.width, 1024);
  EXPECT_EQ(bare.height, 768);

  // The room is negative here, 0 - 2 and 0 - 30, and each side is raised to 1.
  Size none = FitWithin({1280, 840}, {0, 0}, {2, 30});
  EXPECT_EQ(none.width, 1);
  EXPECT_EQ(none.height, 1);
}

TEST(AssetsTest, ServesTheStartPageItsLogoAndTheIcon) {
  AssetTable assets = SplashAssets();
  auto page = assets.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  EXPECT_THAT(std::string(page->data), HasSubstr("lang=\"zh-CN\""));
  EXPECT_THAT(std::string(page->data), HasSubstr("<title>Halvora</title>"));
  // The page names its logo relative to itself, so the file must be found at "/logo.png", which is
  // looked up below.
  EXPECT_THAT(std::string(page->data), HasSubstr("src=\"./logo.png\" alt=\"\""));
  EXPECT_THAT(std::string(page->data), HasSubstr("Loading…"));
  EXPECT_THAT(std::string(page->data), ::testing::Not(HasSubstr("<script")));

  auto logo = assets.Get("/logo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->mime, "image/png");
  EXPECT_EQ(logo->data.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(assets.Get("/missing.png"));
  // Same file name as the page above, but without the leading slash it is not an absolute path and
  // finds nothing.
  EXPECT_FALSE(assets.Get("index.html"));

  // 32 x 32, eight bits per channel, RGBA.
  std::string_view icon = DefaultWindowIcon();
  // The checks below read up to index 25. In a PNG, bytes 16 to 23 hold width and height with the
  // high byte first, byte 24 the bit depth and byte 25 the colour type, where 6 means RGBA.
  ASSERT_GT(icon.size(), 26u);
  // The explicit length is needed because the literal begins with zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(icon.substr(16, 8), std::string_view("\0\0\0\x20\0\0\0\x20", 8));
  EXPECT_EQ(icon[24], 8);
  EXPECT_EQ(icon[25], 6);
}

TEST(BridgeTest, DecodesMessagesAndRunsPlainCommands) {
  auto ok = DecodeBridgeMessage(R"({"command":"path.join","args":{"paths":["/a","b/../c"]},"nonce":"n1"})", "n1");
  ASSERT_TRUE(ok);
  auto joined = RunPlainCommand(*ok, "2.50");
  // Two layers are checked: the optional says the command was handled here, the Result inside it
  // says that it succeeded. Hence the double dereference below.
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(**joined, "/a/c");

  auto bare = DecodeBridgeMessage(R"({"command":"app.name","nonce":"n1"})", "n1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(**RunPlainCommand(*bare, "2.50"), "Halvora");

  // Besides broken shapes, the list covers a nonce that is absent, different, or a number in place
  // of a string.
  for (std::string_view bad :
       {"", "[]", R"({"args":{},"nonce":"n1"})", R"({"command":"x","args":[1],"nonce":"n1"})",
        R"({"command":"","nonce":"n1"})",
        // Not signed by the page script: another frame's message.
        R"({"command":"app.name"})", R"({"command":"app.name","nonce":"n2"})", R"({"command":"app.name","nonce":1})"}) {
    EXPECT_FALSE(DecodeBridgeMessage(bad, "n1")) << bad;
  }
  // The two nonces are equal here, yet the message is refused because an empty expected nonce
  // matches nothing.
  EXPECT_FALSE(DecodeBridgeMessage(R"({"command":"app.name","nonce":""})", ""));

  auto menu = RunPlainCommand({"menu.new", nlohmann::json::object()}, "");
  ASSERT_TRUE(menu);
  ASSERT_FALSE(*menu);
  EXPECT_EQ(menu->error().message(), "command menu.new is not supported on this platform");
  // A window command gives an empty optional, unlike the menu command above, whose filled optional
  // holds an error.
  EXPECT_FALSE(RunPlainCommand({"window.minimize", nlohmann::json::object()}, ""));
}

TEST(ContextTest, HoldsTheWholeConfiguration) {
  AppContext ctx = BuildAppContext(SplashAssets());
  EXPECT_EQ(ctx.identity->product_name, "Halvora");
  EXPECT_EQ(ctx.windows.size(), 2u);
  EXPECT_TRUE(ctx.assets.Get("/index.html"));
  EXPECT_FALSE(ctx.window_icon.empty());
  EXPECT_EQ(ctx.authority.allowed().size(), 98u);
  ASSERT_EQ(ctx.global_scripts.size(), 1u);
  EXPECT_THAT(ctx.global_scripts[0], HasSubstr("__HALVORA__"));
  EXPECT_THAT(ctx.bridge_nonce, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // Ties the script to the context: the value must appear in this exact assignment for the page's
  // messages to be accepted.
  EXPECT_THAT(ctx.global_scripts[0], HasSubstr("var nonce = \"" + ctx.bridge_nonce + "\";"));
  // A second build must draw a new nonce, so one run's value does not carry over to the next.
  EXPECT_NE(BuildAppContext(SplashAssets()).bridge_nonce, ctx.bridge_nonce);
  EXPECT_THAT(std::string(ContextMenuScript()), HasSubstr(R"('input, textarea, select, [contenteditable="true"]')"));
}

}  // namespace
}  // namespace src::lib

// Stands outside the namespace, so the calls are written with their full names.
TEST(InstanceTest, OneIdPerFolderShapedAsAnApplicationId) {
  std::string a = src::lib::InstanceAppId("com.korvel.desktop", "/home/u/.local/share/Halvora");
  // The dots are escaped to match literally. The "d" keeps the last element from starting with a
  // digit, which a GApplication id does not allow, and the digest is padded to 16 digits.
  EXPECT_THAT(a, ::testing::MatchesRegex("com\\.korvel\\.desktop\\.d[0-9a-f]{16}"));
  EXPECT_EQ(a, src::lib::InstanceAppId("com.korvel.desktop", "/home/u/.local/share/Halvora"));
  EXPECT_NE(a, src::lib::InstanceAppId("com.korvel.desktop", "/home/u/other"));
}
