/*
 * Turns a Deps into a shared Handler only when it is complete: the first null service or an empty
 * data_dir becomes an error instead, and what is attached later through the setters stays outside
 * this check.
 */
#include "app/handler/handler.h"

namespace app::handler {

kit::Result<std::shared_ptr<Handler>> Handler::New(Deps deps) {
  if (!deps.datasources) return kit::Fail("datasource service is required");
  if (!deps.archive) return kit::Fail("archive service is required");
  if (!deps.knowledge) return kit::Fail("knowledge service is required");
  if (!deps.notes) return kit::Fail("note service is required");
  if (!deps.plans) return kit::Fail("plan service is required");
  if (!deps.kanban) return kit::Fail("kanban service is required");
  if (!deps.profiles) return kit::Fail("profile service is required");
  if (!deps.discovers) return kit::Fail("discover service is required");
  if (!deps.briefings) return kit::Fail("briefing service is required");
  if (!deps.graph) return kit::Fail("graph service is required");
  if (!deps.local_paths) return kit::Fail("local path service is required");
  if (!deps.onboarding) return kit::Fail("onboarding sessions is required");
  if (!deps.text_ai) return kit::Fail("text AI is required");
  if (deps.data_dir.empty()) return kit::Fail("data dir is required");
  // The constructor is private, so std::make_shared could not call it; new inside this member can.
  // The move comes after the last check because it leaves deps emptied.
  return std::shared_ptr<Handler>(new Handler(std::move(deps)));
}

}  // namespace app::handler
