// The tools through which the model turns to the user: AskQuestion puts
// questions with options and RequestConfirmation asks to confirm a step,
// both by returning a pause that the engine turns into a wait for the
// user's answer; SuggestNextQuestions offers three follow-up phrases and
// does not pause. None of them holds state: calls may run from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/message.h"
#include "harness/core/tool.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// The title of a confirmation that the model left blank.
inline constexpr char kDefaultConfirmTitle[] = "需要确认";
// SuggestNextQuestions keeps exactly this many phrases ...
inline constexpr size_t kNextQuestionCount = 3;
// ... each of this many code points.
inline constexpr size_t kNextQuestionMinRunes = 2;
inline constexpr size_t kNextQuestionMaxRunes = 48;

class AskQuestionTool final : public Declared<AskQuestionTool> {
 public:
  static constexpr char kName[] = "AskQuestion";
  static constexpr char kDescription[] =
      "向用户提出结构化问题并暂停，等用户作答后再继续。questions 必填，"
      "每题需要 id 与 prompt；尽量给出 options 供点击（建议至少两个）"
      "，multiple 表示可多选，有选项时界面总会提供“其他”输入。只在确实缺少关键信息时提问，"
      "能自己判断的不要问。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);
};

class RequestConfirmationTool final : public Declared<RequestConfirmationTool> {
 public:
  static constexpr char kName[] = "RequestConfirmation";
  static constexpr char kDescription[] =
      "在执行一个有影响的步骤前请用户确认，会话暂停到用户确认、取消或跳过为止。"
      "message 必填，写清将要发生什么；title 可选，是简短标题（如“删除文件”）"
      "，省略时使用默认标题。用户的选择会作为本工具的结果返回。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);
};

class SuggestNextQuestionsTool final : public Declared<SuggestNextQuestionsTool> {
 public:
  static constexpr char kName[] = "SuggestNextQuestions";
  static constexpr char kDescription[] =
      "给出正好三条简短的下一步问题，每条 2 到 48 个字，用用户的口吻来写，"
      "不要写成你在发问；用户点中的一条会作为他的下一条消息发出。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);
};

std::shared_ptr<AskQuestionTool> NewAskQuestion();
std::shared_ptr<RequestConfirmationTool> NewRequestConfirmation();
std::shared_ptr<SuggestNextQuestionsTool> NewSuggestNextQuestions();

// One question cleaned: id and prompt trimmed (both required), options
// trimmed with blanks and repeats dropped, and other answers allowed
// whenever options remain.
kit::Result<core::Question> normalizeQuestion(std::string_view id, std::string_view prompt,
                                              const std::vector<std::string>& options, bool allow_other,
                                              bool multiple);
// The first three phrases, each with its white space collapsed; blank
// entries are skipped, and the entries after the third are not looked at.
kit::Result<std::vector<std::string>> normalizeNextQuestions(const std::vector<std::string>& questions);

}  // namespace harness::tool::builtin
