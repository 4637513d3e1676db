// Mind-map organising of a page through the text AI, and the cleaning of the
// model's answer that every preview and the result go through.
#include "app/note/mindmap.h"

#include <string>

#include "kit/log.h"
#include "kit/text.h"

namespace app::note {

// Asks for no code fence, yet PreviewHTML removes one if the model adds it. A test fixes the
// length in bytes, so a change of wording has to be made there too.
const std::string_view kMindmapInstructions =
    "你不是对话 Agent，也没有工具。你只整理笔记，让它适合做成思维导图。\n\n"
    "把材料整理成层级清楚的中文笔记 HTML。只能使用这些标签：h2、h3、p、ul、ol、li、br、strong、em。\n"
    "- h2：一级主题（页面标题下的主分支）\n"
    "- h3：二级主题，必须紧跟在所属 h2 之后\n"
    "- p / 列表：挂在最近的 h2 或 h3 下面，作为子节点\n"
    "- 每个 h2、h3 下面必须有实质内容，不要空标题\n"
    "- 合并重复、删掉空话、理顺顺序与归属\n"
    "- 不要输出 Markdown，不要用代码围栏，不要解释过程，不要输出页面标题本身";

std::string_view PreviewHTML(std::string_view text) {
  std::string_view s = kit::TrimSpace(text);
  // Without a fence at the very start, any later fence is part of the content and stays.
  if (!s.starts_with("```")) return s;
  // The forms with a word come before the bare fence, which would otherwise match first and leave
  // "html" in the text. Other words, such as "Html", do stay.
  if (s.starts_with("```html")) s.remove_prefix(7);
  if (s.starts_with("```HTML")) s.remove_prefix(7);
  if (s.starts_with("```")) s.remove_prefix(3);
  s = kit::TrimSpace(s);
  // While the answer is still streaming there may be no closing fence yet; then everything after
  // the opening one is kept.
  if (size_t at = s.rfind("```"); at != std::string_view::npos) s = kit::TrimSpace(s.substr(0, at));
  return s;
}

bool hasVisibleText(std::string_view html) {
  // Tags and "&nbsp;" count as blank; anything else that is not white space
  // is visible text.
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      // A tag needs at least one character between its brackets, so "<>" and a "<" that is never
      // closed count as text.
      size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        i = close + 1;
        continue;
      }
    } else if (c == '&' && html.substr(i, 6) == "&nbsp;") {
      i += 6;
      continue;
    }
    // DecodeRune moves j past the whole rune, so a wide space such as U+3000 is skipped at once. A
    // negative result counts as visible.
    size_t j = i;
    int32_t r = kit::DecodeRune(html, j);
    if (r < 0 || !kit::IsSpace(r)) return true;
    i = j;
  }
  return false;
}

kit::Result<std::string> OrganizeMindmapStream(const kit::Context& ctx, TextAI* ai, std::string_view title,
                                               std::string_view body, const PreviewWriter& preview) {
  if (ai == nullptr) return kit::Fail("text AI is required");
  std::string_view t = kit::TrimSpace(title);
  std::string_view b = kit::TrimSpace(body);
  // Counts characters of the trimmed body, not bytes, so Chinese text gets the same room as ASCII.
  if (kit::RuneCount(b) > kMaxMindmapBody) {
    return kit::Failf(kit::ErrorKind::kInvalid, "body exceeds {} characters", kMaxMindmapBody);
  }
  if (!hasVisibleText(b)) return kit::Fail(kit::Error::Invalid(t.empty() ? "笔记为空，无法整理" : "笔记正文为空，无法整理"));

  Call call;
  call.Task = kMindmapTask;
  call.Title = t.empty() ? std::string("整理脑图") : "整理脑图：" + std::string(t);
  call.UserText = "页面标题：" + std::string(t) + "\n\n笔记 HTML：\n" + std::string(b);
  call.Instructions = std::string(kMindmapInstructions);

  std::string buffer;
  // Cleans the whole buffer each time, because a fence may be split between deltas.
  DeltaFunc on_delta = [&](std::string_view delta) -> kit::Status {
    buffer.append(delta);
    if (!preview) return {};
    std::string_view cleaned = PreviewHTML(buffer);
    if (cleaned.empty()) return {};
    if (auto st = preview(cleaned); !st) {
      kit::Log("organize mindmap preview: {}", st.error());
      return kit::Fail(kit::Wrap(st.error(), "organize mindmap preview"));
    }
    return {};
  };
  auto reply = ai->Stream(ctx, call, on_delta);
  if (!reply) {
    kit::Log("organize mindmap: {}", reply.error());
    return kit::Fail(reply.error());
  }
  kit::Error failure("");
  if (kit::TrimSpace(*reply).empty()) {
    failure = kit::Error("model returned empty text");
  } else if (std::string_view html = PreviewHTML(*reply); !html.empty()) {
    return std::string(html);
  } else {
    failure = kit::Error("model returned empty html");
  }
  kit::Log("organize mindmap unwrap: {}", failure);
  return kit::Fail(failure);
}

}  // namespace app::note
