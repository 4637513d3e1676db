// Mind-map organising against a scripted text AI: the checks before any
// call, the call it makes, the previews while the answer streams, and the
// cleaning of fences.
#include "app/note/mindmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/text.h"

namespace app::note {
namespace {

// Streams the scripted deltas and answers their concatenation.
class ScriptedAI : public TextAI {
 public:
  // Records the call before anything can fail, so that calls also counts failed attempts. An error
  // from on_delta ends the stream at once and is wrapped with a prefix of its own, which the
  // Failures test expects at the front of the message.
  kit::Result<std::string> Stream(const kit::Context&, const Call& call, const DeltaFunc& on_delta) override {
    calls.push_back(call);
    if (fail) return kit::Fail(*fail);
    std::string all;
    for (const auto& d : deltas) {
      all += d;
      if (on_delta) {
        if (auto st = on_delta(d); !st) return kit::Fail(kit::Wrap(st.error(), "textchat completions stream write"));
      }
    }
    return std::string(kit::TrimSpace(all));
  }
  std::vector<std::string> deltas;
  std::vector<Call> calls;
  std::optional<kit::Error> fail;
};

// Only a fence at the start is removed, and only "html" or "HTML" goes with it: "```xml" leaves
// "xml" behind. "```htm" is what a half-streamed opening looks like, and two backticks are no
// fence yet. With several closing fences the last one marks the cut, so an earlier one stays in
// the text.
TEST(PreviewHTML, Fences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  <h2>a</h2>\n ", "<h2>a</h2>"},
      {"```html\n<h2>a</h2>\n```", "<h2>a</h2>"},
      {"```HTML\n<h2>a</h2>\n```\ntrailing words", "<h2>a</h2>"},
      {"```\n<h2>a</h2>\n```", "<h2>a</h2>"},
      {"```Html\n<h2>a</h2>\n```", "Html\n<h2>a</h2>"},
      {"```xml\n<h2>a</h2>", "xml\n<h2>a</h2>"},
      {"<h2>a</h2>\n```\ncode\n```", "<h2>a</h2>\n```\ncode\n```"},
      {"```html\n```", ""},
      {"```htm", "htm"},
      {"``", "``"},
      {"```html\n<p>a</p>\n```x```", "<p>a</p>\n```x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PreviewHTML(c.in), c.out) << c.in;
}

// A line break inside a tag does not end it, and U+3000 is white space. The entity is matched by
// its exact lower-case spelling, so "&NBSP;" counts as text, as does any other entity.
TEST(HasVisibleText, TagsAndNbspAreBlank) {
  EXPECT_FALSE(hasVisibleText("<p>&nbsp;</p>"));
  EXPECT_FALSE(hasVisibleText("<p\nclass=x>\u3000</p><br/>"));
  EXPECT_TRUE(hasVisibleText("<p>a</p>"));
  EXPECT_TRUE(hasVisibleText("<>"));
  EXPECT_TRUE(hasVisibleText("&NBSP;"));
  EXPECT_TRUE(hasVisibleText("<p>&amp;</p>"));
}

TEST(OrganizeMindmap, RefusesBeforeAnyCall) {
  ScriptedAI ai;
  EXPECT_EQ(OrganizeMindmapStream({}, nullptr, "t", "b", nullptr).error().message(), "text AI is required");
  EXPECT_EQ(OrganizeMindmapStream({}, &ai, "t", "<p>&nbsp;</p>", nullptr).error().message(), "笔记正文为空，无法整理");
  EXPECT_EQ(OrganizeMindmapStream({}, &ai, " ", "<p>&nbsp;</p>", nullptr).error().message(), "笔记为空，无法整理");
  // One character over the limit; the body of exactly 50000 further down is accepted.
  std::string big(50001, 'x');
  EXPECT_EQ(OrganizeMindmapStream({}, &ai, "t", big, nullptr).error().message(), "body exceeds 50000 characters");
  EXPECT_TRUE(ai.calls.empty());
  // The accepted call needs an answer to stream, since an empty reply is an error of its own.
  ai.deltas = {"<h2>a</h2>"};
  EXPECT_TRUE(OrganizeMindmapStream({}, &ai, "t", std::string(50000, 'x'), nullptr));
  EXPECT_EQ(ai.calls.size(), 1u);
}

// A blank title leaves the call's title without the colon and suffix, while the user text keeps
// its title line with nothing after it. Title and body are both trimmed.
TEST(OrganizeMindmap, TheCall) {
  ScriptedAI ai;
  ai.deltas = {"<h2>x</h2>"};
  ASSERT_TRUE(OrganizeMindmapStream({}, &ai, "  ", " <p>body</p> ", nullptr));
  ASSERT_TRUE(OrganizeMindmapStream({}, &ai, " 周报 ", "<p>body</p>", nullptr));
  ASSERT_EQ(ai.calls.size(), 2u);
  EXPECT_EQ(ai.calls[0].Task, "organize-mindmap");
  EXPECT_EQ(ai.calls[0].Title, "整理脑图");
  EXPECT_EQ(ai.calls[0].UserText, "页面标题：\n\n笔记 HTML：\n<p>body</p>");
  EXPECT_EQ(ai.calls[1].Title, "整理脑图：周报");
  EXPECT_EQ(ai.calls[1].UserText, "页面标题：周报\n\n笔记 HTML：\n<p>body</p>");
  // The size is in bytes of UTF-8, not characters, and fails on nearly any edit of the
  // instructions.
  EXPECT_EQ(ai.calls[0].Instructions.size(), 618u);
  EXPECT_EQ(ai.calls[0].Instructions, std::string(kMindmapInstructions));
  EXPECT_TRUE(ai.calls[0].Instructions.starts_with("你不是对话 Agent，也没有工具。"));
  EXPECT_TRUE(ai.calls[0].Instructions.ends_with("不要输出页面标题本身"));
}

// Six deltas give six previews. A lone backtick is no fence and is shown; "```ht" loses its
// backticks and shows "ht"; once the word is complete it disappears. Likewise the closing fence
// shows as two backticks until the third arrives and cuts it off, together with "bye".
TEST(OrganizeMindmap, PreviewsAreTheWholeCleanedBuffer) {
  ScriptedAI ai;
  ai.deltas = {"`", "``ht", "ml\n<h2>", "A</h2>", "\n``", "`\nbye"};
  std::vector<std::string> previews;
  auto r = OrganizeMindmapStream({}, &ai, "t", "<p>b</p>", [&](std::string_view p) -> kit::Status {
    previews.emplace_back(p);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "<h2>A</h2>");
  EXPECT_EQ(previews, (std::vector<std::string>{"`", "ht", "<h2>", "<h2>A</h2>", "<h2>A</h2>\n``",
                                                "<h2>A</h2>"}));
  // Without a writer the answer is the same.
  EXPECT_EQ(*OrganizeMindmapStream({}, &ai, "t", "<p>b</p>", nullptr), "<h2>A</h2>");
}

// Two deltas are scripted but the writer runs once: its failure goes back through the stream, each
// layer adding its prefix in front.
TEST(OrganizeMindmap, Failures) {
  ScriptedAI ai;
  ai.deltas = {"<h2>a</h2>", "<p>b</p>"};
  int calls = 0;
  auto r = OrganizeMindmapStream({}, &ai, "t", "<p>b</p>", [&](std::string_view) -> kit::Status {
    ++calls;
    return kit::Fail("socket closed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().message(), "textchat completions stream write: organize mindmap preview: socket closed");

  // A reply of white space and a reply that is only an empty fence are told apart by their
  // messages.
  ai.deltas = {"  \n "};
  EXPECT_EQ(OrganizeMindmapStream({}, &ai, "t", "<p>b</p>", nullptr).error().message(), "model returned empty text");
  ai.deltas = {"```html\n```"};
  EXPECT_EQ(OrganizeMindmapStream({}, &ai, "t", "<p>b</p>", nullptr).error().message(), "model returned empty html");
  kit::Error boom("model down");
  // An error of the AI itself is passed on without a prefix, so callers can compare it.
  ai.fail = boom;
  auto failed = OrganizeMindmapStream({}, &ai, "t", "<p>b</p>", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error() == boom);
}

}  // namespace
}  // namespace app::note
