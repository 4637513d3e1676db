// ExtractTranscript: the agent tool that turns the spoken audio of a short
// video into text, from an online audio address the user pasted or from an
// analysed Douyin work's id, through the transcript service. It keeps no
// state; a call holds its caller for the whole recognition.
#pragma once

#include <memory>

#include "app/transcript/service.h"
#include "harness/core/tool.h"

namespace app::tool {

inline constexpr char kTranscriptGroup[] = "transcript";

// The tool over api (null: every call fails with "transcript service is not
// configured"), registered as an app tool of kTranscriptGroup.
std::shared_ptr<harness::core::Tool> NewExtractTranscript(std::shared_ptr<transcript::Transcripts> api);

}  // namespace app::tool
