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

class AskQuestionTool : public core::Tool {
 public:
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;
};

class RequestConfirmationTool : public core::Tool {
 public:
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;
};

class SuggestNextQuestionsTool : public core::Tool {
 public:
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;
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
