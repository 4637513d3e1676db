/*
 * Builds a fake model handler that picks its answer by searching the request's system message for
 * marker texts.
 */
#include "testing/fakemodel/byinstructions.h"

namespace testing::fakemodel {

namespace {

// Returns the first message of the role whose content is a plain string; others are passed over,
// and no match gives "".
std::string messageOf(const RecordedRequest& req, const std::string& role) {
  auto j = req.Json();
  if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array()) return "";
  for (const auto& m : j["messages"]) {
    if (m.is_object() && m.value("role", "") == role && m.contains("content") && m["content"].is_string()) {
      return m["content"].get<std::string>();
    }
  }
  return "";
}

}  // namespace

std::string SystemText(const RecordedRequest& req) { return messageOf(req, "system"); }
std::string UserText(const RecordedRequest& req) { return messageOf(req, "user"); }

std::function<Reply(const RecordedRequest&)> AnswerByInstructions(std::vector<InstructionAnswer> answers) {
  // The handler owns its answers, so the caller's vector need not outlive the call.
  return [answers = std::move(answers)](const RecordedRequest& req) {
    std::string system = SystemText(req);
    for (const auto& a : answers) {
      // The first matching marker wins, so a more specific one must come earlier in the list.
      if (system.find(a.marker) != std::string::npos) return chat::Answer("chatcmpl-by-instructions", {a.answer(req)});
    }
    return Reply::Status(400, R"({"error":{"message":"fake model: no scripted reply"}})",
                         {{"Content-Type", "application/json"}});
  };
}

}  // namespace testing::fakemodel
