/*
 * Builds the route objects of the API from one set of services and joins their routes into a
 * single table. New refuses an incomplete set, then gives each route object just the services it
 * needs; several of them share the runtime and the history service. APIRoutes takes the finished
 * handler and collects the routes of each family. The preview store is not part of the set and is
 * handed over separately through SetPreview.
 */
#include "harness/handler/handler.h"

#include "harness/agentprofile/service.h"
#include "kit/json.h"

namespace harness::handler {

using internal::httpx::Exchange;

// Checks the services before making anything, so a failure leaves no half-built handler. Only the
// first missing one is named: without both runtime and bus, the error is "runtime is required".
// The access token is passed on unchecked.
kit::Result<std::shared_ptr<Handler>> Handler::New(Deps deps) {
  if (!deps.runtime) return kit::Fail("runtime is required");
  if (!deps.bus) return kit::Fail("event bus is required");
  if (!deps.settings) return kit::Fail("settings service is required");
  if (!deps.general) return kit::Fail("general service is required");
  if (!deps.skills) return kit::Fail("skill service is required");
  if (!deps.experiences) return kit::Fail("experience service is required");
  if (!deps.rules) return kit::Fail("rule service is required");
  if (!deps.scheduled) return kit::Fail("scheduled task service is required");
  if (!deps.mcps) return kit::Fail("mcp manager is required");
  if (!deps.tools) return kit::Fail("tool service is required");
  if (!deps.history) return kit::Fail("history service is required");
  if (!deps.env) return kit::Fail("envinfo is required");
  if (!deps.agent_profiles) return kit::Fail("agent profile service is required");
  if (!deps.chat_files) return kit::Fail("chat file service is required");
  auto h = std::shared_ptr<Handler>(new Handler());
  h->local = std::make_shared<Local>(deps.env, deps.access_token);
  h->instances = std::make_shared<Instances>(deps.runtime, deps.history);
  h->live = std::make_shared<LiveEvents>(deps.bus);
  h->categories = std::make_shared<Categories>(deps.runtime, deps.history);
  h->chat_files = std::make_shared<ChatFiles>(deps.runtime, deps.chat_files);
  // Starts without a store or repository; SetPreview supplies them later to this same object.
  h->previews = std::make_shared<Previews>();
  h->remote_images = std::make_shared<RemoteImages>();
  h->history = std::make_shared<History>(deps.runtime, deps.history);
  // The callback holds its own reference to the profile service, which keeps the service alive as
  // long as the callback. The model routes get this one operation and not the whole service.
  h->models = std::make_shared<Models>(deps.settings, [profiles = deps.agent_profiles](const kit::Context& ctx) {
    return profiles->EnsureAppSpecialists(ctx);
  });
  h->general = std::make_shared<General>(deps.general);
  h->tools = std::make_shared<Tools>(deps.tools, deps.mcps);
  h->skills = std::make_shared<Skills>(deps.skills);
  h->experiences = std::make_shared<Experiences>(deps.experiences);
  h->rules = std::make_shared<Rules>(deps.rules);
  h->agent_profiles = std::make_shared<AgentProfiles>(deps.agent_profiles);
  h->scheduled_tasks = std::make_shared<ScheduledTasks>(deps.scheduled);
  h->mcp = std::make_shared<MCPServers>(deps.mcps);
  return h;
}

// Passes both on together, giving up its own references, and returns the result of Set. The
// preview routes are bound to the same object, so the routes need not be collected again
// afterwards.
kit::Status Handler::SetPreview(std::shared_ptr<preview::Store> store,
                                std::shared_ptr<persist::PreviewRepository> items) {
  return previews->Set(std::move(store), std::move(items));
}

// Adds the requested path to the error, so this body has two members, unlike the route errors,
// which hold "error" alone.
void NotFound(Exchange& ex) {
  ex.JSON(internal::httpx::Code::kNotFound, kit::Dump(kit::JSON{{"error", "Not Found"}, {"path", ex.req.path}}));
}

// A null handler gives an empty table, checked first because every line below reads a member of h.
internal::httpx::Routes APIRoutes(std::shared_ptr<Handler> h) {
  if (!h) return {};
  internal::httpx::Routes all;
  using internal::httpx::Append;
  // Each family is bound to the object h already holds, so calling this twice gives two tables
  // over the same route objects. A new family needs both a line here and its object made in New.
  Append(all, Local::Routes(h->local));
  Append(all, Instances::Routes(h->instances));
  Append(all, LiveEvents::Routes(h->live));
  Append(all, Categories::Routes(h->categories));
  Append(all, ChatFiles::Routes(h->chat_files));
  Append(all, Previews::Routes(h->previews));
  Append(all, RemoteImages::Routes(h->remote_images));
  Append(all, History::Routes(h->history));
  Append(all, Models::Routes(h->models));
  Append(all, General::Routes(h->general));
  Append(all, Tools::Routes(h->tools));
  Append(all, Skills::Routes(h->skills));
  Append(all, Experiences::Routes(h->experiences));
  Append(all, Rules::Routes(h->rules));
  Append(all, AgentProfiles::Routes(h->agent_profiles));
  Append(all, ScheduledTasks::Routes(h->scheduled_tasks));
  Append(all, MCPServers::Routes(h->mcp));
  return all;
}

}  // namespace harness::handler
