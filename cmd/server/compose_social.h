// The agent tools of the social data: the Douyin tools, the platform
// gateway tools and the transcript tool, registered in this order right
// after the account service, before the tool preferences are restored.
// Main thread only; a failing registration ends the start.
#pragma once

#include <memory>

#include "cmd/server/compose.h"

namespace app::port {
class DouyinAccount;
}
namespace app::transcript {
class AudioSource;
}

namespace cmd::server {

// The 33 Douyin tools over douyin, as app tools of the group "douyin"
// ("register douyin tool: <error>").
void RegisterDouyinTools(harness::tool::Registry& tools, std::shared_ptr<app::port::DouyinAccount> douyin);

// The 79 platform gateway tools over the account service's platform call,
// each in its platform's group ("register platform tool: <error>").
void RegisterPlatformTools(harness::tool::Registry& tools, std::shared_ptr<internal::shopauth::Service> shop);

// The transcript service over the work audio of source and the account
// service's transcription ("create transcript: <error>"), and
// ExtractTranscript over it in the group "transcript" ("register transcript
// tool: <error>").
void RegisterTranscriptTool(harness::tool::Registry& tools, std::shared_ptr<app::transcript::AudioSource> source,
                            std::shared_ptr<internal::shopauth::Service> shop);

// The steps above over the composed services.
void ComposeSocialTools(const Services& services);

}  // namespace cmd::server
