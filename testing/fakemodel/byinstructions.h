// Answers chosen per kind of call, for features that make several kinds of
// one-shot model calls: each kind is told by a marker text of its system
// instructions (the fake sees no more of a call than its request) and
// answered with a streamed chat completion of the text its function makes
// from the request. A request that no marker matches gets the fake's
// "no scripted reply" answer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testing/fakemodel/fakemodel.h"

namespace testing::fakemodel {

struct InstructionAnswer {
  std::string marker;  // found in the system message
  std::function<std::string(const RecordedRequest&)> answer;
};

// The system and the user message of a chat completions request.
std::string SystemText(const RecordedRequest& req);
std::string UserText(const RecordedRequest& req);

// A fallback for SetFallback: the first entry whose marker the system
// message holds answers.
std::function<Reply(const RecordedRequest&)> AnswerByInstructions(std::vector<InstructionAnswer> answers);

}  // namespace testing::fakemodel
