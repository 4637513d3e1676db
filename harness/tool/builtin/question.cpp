/*
 * Decodes the model's JSON arguments into small structs, cleans them and turns them into a pause
 * or a line of text. AskQuestion and RequestConfirmation leave Output empty and carry their
 * content in the result's Pause, while SuggestNextQuestions sets Output alone. The first fault in
 * the input ends the call with an error, so a partly filled pause is not returned. The content
 * rules are enforced in code after decoding, whatever the schema has told the model.
 */
#include "harness/tool/builtin/question.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "harness/tool/builtin/args.h"
#include "kit/json.h"
#include "kit/text.h"

namespace harness::tool::builtin {

namespace {

// One entry of the questions array. The keys in Fields must stay the same as those in
// AskQuestionTool::Schema, or the model would send values under names that are not read. The flags
// start as false, which is what an omitted one means.
struct QuestionArg {
  std::string id;
  std::string prompt;
  std::vector<std::string> options;
  bool allow_other = false;
  bool multiple = false;
  void Fields(ArgFields& f) {
    f("id", id);
    f("prompt", prompt);
    f("options", options);
    f("allow_other", allow_other);
    f("multiple", multiple);
  }
};

struct AskQuestionArgs {
  std::vector<QuestionArg> questions;
  void Fields(ArgFields& f) { f("questions", questions); }
};

// An empty title is replaced by the default in Run, whereas an empty message is refused.
struct RequestConfirmationArgs {
  std::string title;
  std::string message;
  void Fields(ArgFields& f) {
    f("title", title);
    f("message", message);
  }
};

struct SuggestNextQuestionsArgs {
  std::vector<std::string> questions;
  void Fields(ArgFields& f) { f("questions", questions); }
};

// The words of s, split at white space (as TrimSpace sees it), joined by
// single spaces.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  // Set when white space is passed; the space itself is written only once another visible
  // character follows. Leading and trailing white space therefore leaves nothing, and " a \t b "
  // becomes "a b".
  bool gap = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    // Moves i past one whole character, so a multi-byte space such as U+3000 is tested as a unit
    // and not byte by byte.
    kit::DecodeRune(s, i);
    std::string_view rune = s.substr(start, i - start);
    if (kit::TrimSpace(rune).empty()) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(rune);
  }
  return out;
}

}  // namespace

kit::Result<core::Question> normalizeQuestion(std::string_view id, std::string_view prompt,
                                              const std::vector<std::string>& options, bool allow_other,
                                              bool multiple) {
  core::Question q;
  q.ID = std::string(kit::TrimSpace(id));
  q.Prompt = std::string(kit::TrimSpace(prompt));
  if (q.ID.empty() || q.Prompt.empty()) return kit::Fail("question id and prompt are required");
  for (const std::string& raw : options) {
    std::string_view opt = kit::TrimSpace(raw);
    // Blank options are skipped, not refused. A list of nothing but blanks ends up as no options,
    // and allow_other then keeps the value given.
    if (opt.empty()) continue;
    bool seen = false;
    // The comparison is with the trimmed options kept so far, so " A " after "A" is dropped and
    // the first one keeps its place.
    for (const std::string& kept : q.Options) {
      if (kept == opt) {
        seen = true;
        break;
      }
    }
    if (!seen) q.Options.push_back(std::string(opt));
  }
  // With options on screen the user can always type an answer of their own.
  q.AllowOther = q.Options.empty() ? allow_other : true;
  q.Multiple = multiple;
  return q;
}

// Blank phrases are passed over, but one that is too short, too long or repeated fails the whole
// call. For example "aa", " ", "bb" keeps two phrases and then fails on the count.
kit::Result<std::vector<std::string>> normalizeNextQuestions(const std::vector<std::string>& questions) {
  std::vector<std::string> kept;
  for (const std::string& raw : questions) {
    std::string q = CollapseSpace(raw);
    if (q.empty()) continue;
    // Measured after collapsing and in code points: "好" takes three bytes but counts as one, which
    // is below the minimum of two.
    size_t runes = kit::RuneCount(q);
    if (runes < kNextQuestionMinRunes) return kit::Failf("next question is too short: {}", kit::Quote(q));
    if (runes > kNextQuestionMaxRunes) {
      return kit::Failf("next question exceeds {} characters: {}", kNextQuestionMaxRunes, kit::Quote(q));
    }
    for (const std::string& k : kept) {
      if (k == q) return kit::Failf("duplicate next question: {}", kit::Quote(q));
    }
    kept.push_back(std::move(q));
    if (kept.size() == kNextQuestionCount) return kept;
  }
  // Reached only with fewer than three phrases kept, since the loop returns as soon as it has the
  // third.
  return kit::Failf("questions must contain exactly {} items", kNextQuestionCount);
}

kit::JSON AskQuestionTool::Schema() {
  // The schema of a single question. Only id and prompt are required, which agrees with
  // normalizeQuestion; the other fields have defaults in QuestionArg.
  kit::JSON item = {
      {"type", "object"},
      {"properties",
       {{"id", TypedProperty("string", "问题 ID，回答时原样返回")},
        {"prompt", TypedProperty("string", "问题文本")},
        {"options",
         {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "可点击选项；应尽量提供，建议至少 2 个"}}},
        {"allow_other", TypedProperty("boolean", "是否允许自定义输入。有选项时界面始终提供「其他」")},
        {"multiple", TypedProperty("boolean", "是否允许多选")}}},
      {"required", kit::JSON::array({"id", "prompt"})}};
  kit::JSON params = {
      {"type", "object"},
      {"properties", {{"questions", {{"type", "array"}, {"description", "问题列表"}, {"items", std::move(item)}}}}},
      {"required", kit::JSON::array({"questions"})}};
  return params;
}

kit::Result<core::ToolResult> AskQuestionTool::Run(const kit::Context&, std::string_view args) {
  AskQuestionArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  if (in.questions.empty()) return kit::Fail("questions are required");
  core::Pause pause;
  pause.Kind = core::kPauseQuestion;
  // Questions keep their order, and one refused question discards those cleaned before it. Ids are
  // not compared with each other, so two questions may share one.
  for (const QuestionArg& q : in.questions) {
    auto clean = normalizeQuestion(q.id, q.prompt, q.options, q.allow_other, q.multiple);
    if (!clean) return kit::Fail(clean.error());
    pause.Questions.push_back(std::move(*clean));
  }
  core::ToolResult r;
  r.Pause = std::move(pause);
  return r;
}

kit::JSON RequestConfirmationTool::Schema() {
  kit::JSON params = {{"type", "object"},
                      {"properties",
                       {{"title", TypedProperty("string", "短标题，例如「删除文件」")},
                        {"message", TypedProperty("string", "确认说明，写清将发生什么")}}},
                      {"required", kit::JSON::array({"message"})}};
  return params;
}

kit::Result<core::ToolResult> RequestConfirmationTool::Run(const kit::Context&, std::string_view args) {
  RequestConfirmationArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  core::Pause pause;
  pause.Kind = core::kPauseConfirm;
  pause.Message = std::string(kit::TrimSpace(in.message));
  // Tested after trimming, so a message made only of white space is refused too.
  if (pause.Message.empty()) return kit::Fail("message is required");
  pause.Title = std::string(kit::TrimSpace(in.title));
  if (pause.Title.empty()) pause.Title = kDefaultConfirmTitle;
  core::ToolResult r;
  r.Pause = std::move(pause);
  return r;
}

// Sets no upper bound on the number of items, because surplus phrases are ignored. The length
// bounds use the same constants as normalizeNextQuestions, so the two change together.
kit::JSON SuggestNextQuestionsTool::Schema() {
  kit::JSON params = {
      {"type", "object"},
      {"properties",
       {{"questions",
         {{"type", "array"},
          {"description", "用户可能接着问的短句，用用户口吻，可直接作为下一句发送。取前 3 条，多了截掉"},
          {"minItems", 1},
          {"items", {{"type", "string"}, {"minLength", kNextQuestionMinRunes}, {"maxLength", kNextQuestionMaxRunes}}}}}}},
      {"required", kit::JSON::array({"questions"})}};
  return params;
}

kit::Result<core::ToolResult> SuggestNextQuestionsTool::Run(const kit::Context&, std::string_view args) {
  SuggestNextQuestionsArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  auto phrases = normalizeNextQuestions(in.questions);
  if (!phrases) return kit::Fail(phrases.error());
  core::ToolResult r;
  // Lists the phrases as kept, with white space collapsed, not as the model sent them.
  r.Output = fmt::format("offered {} next questions: {}", kNextQuestionCount, fmt::join(*phrases, " | "));
  return r;
}

std::shared_ptr<AskQuestionTool> NewAskQuestion() { return std::make_shared<AskQuestionTool>(); }
std::shared_ptr<RequestConfirmationTool> NewRequestConfirmation() {
  return std::make_shared<RequestConfirmationTool>();
}
std::shared_ptr<SuggestNextQuestionsTool> NewSuggestNextQuestions() {
  return std::make_shared<SuggestNextQuestionsTool>();
}

}  // namespace harness::tool::builtin
