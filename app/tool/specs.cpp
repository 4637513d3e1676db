/*
 * Asks one instance of each listed tool for its spec and then throws the tools away, so that the
 * shared specs are made before the real tools ask for them, or while they do. Null services are
 * enough for that, as no tool is run.
 */
#include "app/tool/specs.h"

#include <memory>
#include <vector>

#include "app/tool/archive.h"
#include "app/tool/briefing.h"
#include "app/tool/discover.h"
#include "app/tool/douyin.h"
#include "app/tool/global_search.h"
#include "app/tool/kanban.h"
#include "app/tool/note.h"
#include "app/tool/plan.h"
#include "app/tool/platform.h"
#include "app/tool/profile.h"
#include "app/tool/transcript.h"
#include "harness/core/tool.h"
#include "harness/tool/builtin/custommodel.h"
#include "harness/tool/builtin/files.h"
#include "harness/tool/builtin/question.h"
#include "harness/tool/builtin/search.h"
#include "harness/tool/builtin/webfetch.h"

namespace app::tool {

void MakeToolSpecs() {
  namespace builtin = harness::tool::builtin;
  // Tools without their services: only their specs are asked for.
  const std::vector<std::vector<std::shared_ptr<harness::core::Tool>>> sets = {
      builtin::CustomModelTools(nullptr),
      {builtin::NewWrite(), builtin::NewStrReplace(), builtin::NewGlob(), builtin::NewGrep(), builtin::NewWebFetch(),
       builtin::NewAskQuestion(), builtin::NewSuggestNextQuestions(), builtin::NewRequestConfirmation()},
      ArchiveTools(nullptr),
      {NewSearchContent(nullptr), NewSearchGlobal(nullptr, nullptr, nullptr, nullptr, nullptr),
       NewExtractTranscript(nullptr)},
      ProfileTools(nullptr),
      NoteTools(nullptr),
      PlanTools(nullptr),
      KanbanTools(nullptr),
      DiscoverTools(nullptr),
      BriefingTools(nullptr),
      DouyinAccountTools(nullptr),
      PlatformGatewayTools(nullptr),
  };
  for (const auto& set : sets) {
    // The result is dropped: the call itself makes the spec, and the spec outlives these tools. A
    // tool left out of the sets gets its spec at the first ask instead.
    for (const auto& t : set) t->Spec();
  }
}

}  // namespace app::tool
