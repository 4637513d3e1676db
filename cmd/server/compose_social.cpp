/*
 * Puts the social-data tools into the registry the agent draws from, with each family built over a
 * service that is composed beforehand. ComposeSocialTools passes copies of the shared pointers,
 * and the three functions move them on into the tool builders or the transcript service.
 * Registration is the only effect here, and an error goes to kit::Fatal instead of back to the
 * caller.
 */
#include "cmd/server/compose_social.h"

#include <utility>

#include "app/douyin/account.h"
#include "app/douyin/copies.h"
#include "app/tool/douyin.h"
#include "app/tool/platform.h"
#include "app/tool/transcript.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/social_adapters.h"
#include "harness/tool/registry.h"

namespace cmd::server {

void RegisterDouyinTools(harness::tool::Registry& tools, std::shared_ptr<app::port::DouyinAccount> douyin) {
  RegisterGroup(tools, app::tool::DouyinAccountTools(std::move(douyin)), app::tool::kDouyinGroup,
                "register douyin tool");
}

void RegisterPlatformTools(harness::tool::Registry& tools, std::shared_ptr<internal::shopauth::Service> shop) {
  // The group is read from each tool's own Spec, since one list spans several platforms and
  // RegisterGroup takes a single group for a whole list.
  for (const auto& tool : app::tool::PlatformGatewayTools(std::move(shop))) {
    if (auto st = tools.RegisterApp(tool, tool->Spec().Group); !st) kit::Fatal("register platform tool: {}", st.error());
  }
}

void RegisterTranscriptTool(harness::tool::Registry& tools, std::shared_ptr<app::transcript::AudioSource> source,
                            std::shared_ptr<internal::shopauth::Service> shop) {
  auto service = Must(app::transcript::Service::New(std::move(source), std::make_shared<ShopTranscription>(std::move(shop))),
                      "create transcript");
  if (auto st = tools.RegisterApp(app::tool::NewExtractTranscript(service), app::tool::kTranscriptGroup); !st) {
    kit::Fatal("register transcript tool: {}", st.error());
  }
}

void ComposeSocialTools(const Services& s) {
  RegisterDouyinTools(*s.tools, s.douyin.account);
  // The same account service goes to this call and the next, so gateway calls and transcriptions
  // share one object.
  RegisterPlatformTools(*s.tools, s.shop);
  // The transcript tool, with the Douyin copies as the audio source.
  RegisterTranscriptTool(*s.tools, s.douyin.copies, s.shop);
}

}  // namespace cmd::server
