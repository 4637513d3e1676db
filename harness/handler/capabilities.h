// The services behind skills, experiences, rules, scheduled tasks, MCP
// servers and agent profiles, as far as the agent API reaches them. The
// Empty* forms answer empty lists, for route tests that need no real
// service behind a family; the server composes the real ones.
// Implementations are safe to call from many request threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/agentprofile/service.h"
#include "harness/persist/agent_profiles.h"
#include "harness/persist/errors.h"
#include "harness/persist/experiences.h"
#include "harness/persist/rules.h"
#include "harness/persist/scheduled_tasks.h"
#include "harness/skill/service.h"
#include "harness/tool/mcp/item.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"

namespace harness::schedule {
// A declaration is enough here: ScheduledTasksOf only passes a shared_ptr to this type, so the
// schedule package's header need not be included by each user of this one.
class Service;
}

namespace harness::handler {

// A service whose records the API lists as a JSON array.
class RecordLister {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to the interface; the
  // other interfaces below do the same.
  virtual ~RecordLister() = default;
  // This signature, const and already in JSON, is the one the general Empty template overrides.
  // The other interfaces return typed records from a non-const List and so cannot use that
  // template as it stands.
  virtual kit::Result<kit::OrderedJSON> List(const kit::Context& ctx) const = 0;
};

// Skills with their files (the skill service).
class SkillService {
 public:
  virtual ~SkillService() = default;
  // Hands out typed items; turning them into JSON is left to the caller, unlike in RecordLister.
  virtual kit::Result<std::vector<skill::Item>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<skill::Item> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<skill::Item> Create(const kit::Context& ctx, std::string_view name,
                                          std::string_view description, std::string_view content,
                                          std::string_view scope, bool enabled) = 0;
  // Takes each field as a plain value, with no way to say "leave unchanged", so a caller that
  // edits one field must pass the current values of the others too.
  virtual kit::Result<skill::Item> Update(const kit::Context& ctx, std::string_view id, std::string_view name,
                                          std::string_view description, std::string_view content,
                                          std::string_view scope, bool enabled) = 0;
  // Carries no record back, only success or the error.
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  // A new skill for an empty id, else the replacement of that skill.
  virtual kit::Result<skill::Item> ImportZip(const kit::Context& ctx, std::string_view bytes, std::string_view scope,
                                             bool enabled, std::string_view id) = 0;
};

// Has the shape of SkillService without a description, a scope or a zip import, and the text is
// headed by a title where skills have a name.
class ExperienceService {
 public:
  virtual ~ExperienceService() = default;
  virtual kit::Result<std::vector<persist::Experience>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<persist::Experience> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<persist::Experience> Create(const kit::Context& ctx, std::string_view title,
                                                  std::string_view content, bool enabled) = 0;
  // Here id, title and content are neighbouring string_views, so swapped arguments compile without
  // complaint; callers must keep the order.
  virtual kit::Result<persist::Experience> Update(const kit::Context& ctx, std::string_view id,
                                                  std::string_view title, std::string_view content, bool enabled) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
};

// Same operations as ExperienceService, but on rules, which have a name in place of a title.
class RuleService {
 public:
  virtual ~RuleService() = default;
  virtual kit::Result<std::vector<persist::Rule>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<persist::Rule> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<persist::Rule> Create(const kit::Context& ctx, std::string_view name, std::string_view content,
                                            bool enabled) = 0;
  virtual kit::Result<persist::Rule> Update(const kit::Context& ctx, std::string_view id, std::string_view name,
                                            std::string_view content, bool enabled) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
};

// The MCP server manager as the MCP and tool routes use it.
using MCPManager = tool::mcp::ServerAdmin;
// Profiles and their bindings to tools, skills and MCP servers. Each binding operation returns the
// whole profile after the change, which the routes send back as it is. Tools are bound by name,
// the other two by id.
class AgentProfileService {
 public:
  using Profile = persist::AgentProfile;
  using Input = agentprofile::AgentProfileInput;
  using Names = std::vector<std::string>;
  virtual ~AgentProfileService() = default;
  virtual kit::Result<std::vector<Profile>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<Profile> Get(const kit::Context& ctx, std::string_view id) = 0;
  // Create and Update share one Input, which also carries the optional version that a route has
  // taken from the request body.
  virtual kit::Result<Profile> Create(const kit::Context& ctx, const Input& in) = 0;
  virtual kit::Result<Profile> Update(const kit::Context& ctx, std::string_view id, const Input& in) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  // The Set operations take the complete list and so also drop what is no longer in it; an empty
  // list clears the bindings.
  virtual kit::Result<Profile> SetTools(const kit::Context& ctx, std::string_view id, const Names& names) = 0;
  virtual kit::Result<Profile> SetSkills(const kit::Context& ctx, std::string_view id, const Names& ids) = 0;
  virtual kit::Result<Profile> SetMCP(const kit::Context& ctx, std::string_view id, const Names& ids) = 0;
  // The Add operations take a single entry. The route tests expect an entry that is already bound
  // to be refused, not silently accepted.
  virtual kit::Result<Profile> AddTool(const kit::Context& ctx, std::string_view id, std::string_view name) = 0;
  virtual kit::Result<Profile> AddSkill(const kit::Context& ctx, std::string_view id, std::string_view skill_id) = 0;
  virtual kit::Result<Profile> AddMCP(const kit::Context& ctx, std::string_view id, std::string_view mcp_id) = 0;
  // The Remove operations mirror the Add ones: removing a tool that is not bound is an error in
  // the route tests.
  virtual kit::Result<Profile> RemoveTool(const kit::Context& ctx, std::string_view id, std::string_view name) = 0;
  virtual kit::Result<Profile> RemoveSkill(const kit::Context& ctx, std::string_view id,
                                           std::string_view skill_id) = 0;
  virtual kit::Result<Profile> RemoveMCP(const kit::Context& ctx, std::string_view id, std::string_view mcp_id) = 0;
  // Creates the built-in specialist profiles that a new model makes possible.
  virtual kit::Status EnsureAppSpecialists(const kit::Context& ctx) = 0;
};

// The four families over their services: each forwards every call to an
// object with the same operations (the skill, experience, rule and agent
// profile services of the composition).
template <typename S>
class SkillServiceOf : public SkillService {
 public:
  // Shares ownership, so the wrapped service lives at least as long as this adapter. The pointer
  // must not be null, since the calls below use it without a check.
  explicit SkillServiceOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  // S needs no common base class: it only has to offer operations with the same names, compatible
  // arguments and results that convert to the ones here. A mismatch shows up as a compile error
  // when the adapter is instantiated.
  kit::Result<std::vector<skill::Item>> List(const kit::Context& ctx) override { return s_->List(ctx); }
  kit::Result<skill::Item> Get(const kit::Context& ctx, std::string_view id) override { return s_->Get(ctx, id); }
  kit::Result<skill::Item> Create(const kit::Context& ctx, std::string_view name, std::string_view description,
                                  std::string_view content, std::string_view scope, bool enabled) override {
    // Four string_views stand side by side in this call, so the compiler would not notice a
    // swapped pair; the order must follow that of S.
    return s_->Create(ctx, name, description, content, scope, enabled);
  }
  kit::Result<skill::Item> Update(const kit::Context& ctx, std::string_view id, std::string_view name,
                                  std::string_view description, std::string_view content, std::string_view scope,
                                  bool enabled) override {
    return s_->Update(ctx, id, name, description, content, scope, enabled);
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override { return s_->Delete(ctx, id); }
  kit::Result<skill::Item> ImportZip(const kit::Context& ctx, std::string_view bytes, std::string_view scope,
                                     bool enabled, std::string_view id) override {
    // The id comes last here, whereas Update has it first. An empty one is passed on unchanged, as
    // it is what asks for a new skill.
    return s_->ImportZip(ctx, bytes, scope, enabled, id);
  }

 private:
  std::shared_ptr<S> s_;
};

// Lets an object with matching operations serve as an ExperienceService without deriving from it.
// Errors pass through as they are, so a caller can still compare them with the persist sentinels.
template <typename S>
class ExperienceServiceOf : public ExperienceService {
 public:
  explicit ExperienceServiceOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  kit::Result<std::vector<persist::Experience>> List(const kit::Context& ctx) override { return s_->List(ctx); }
  kit::Result<persist::Experience> Get(const kit::Context& ctx, std::string_view id) override {
    return s_->Get(ctx, id);
  }
  kit::Result<persist::Experience> Create(const kit::Context& ctx, std::string_view title, std::string_view content,
                                          bool enabled) override {
    return s_->Create(ctx, title, content, enabled);
  }
  kit::Result<persist::Experience> Update(const kit::Context& ctx, std::string_view id, std::string_view title,
                                          std::string_view content, bool enabled) override {
    // The id leads and the record's fields follow, in the same order as in Create.
    return s_->Update(ctx, id, title, content, enabled);
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override { return s_->Delete(ctx, id); }

 private:
  // Fixed at construction and never reassigned here, so the adapter adds no changing state of its
  // own to calls from several threads.
  std::shared_ptr<S> s_;
};

// The same forwarding for rules; it adds no checks, so whatever limits apply to a name or content
// are those of S.
template <typename S>
class RuleServiceOf : public RuleService {
 public:
  explicit RuleServiceOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  kit::Result<std::vector<persist::Rule>> List(const kit::Context& ctx) override { return s_->List(ctx); }
  kit::Result<persist::Rule> Get(const kit::Context& ctx, std::string_view id) override { return s_->Get(ctx, id); }
  kit::Result<persist::Rule> Create(const kit::Context& ctx, std::string_view name, std::string_view content,
                                    bool enabled) override {
    return s_->Create(ctx, name, content, enabled);
  }
  kit::Result<persist::Rule> Update(const kit::Context& ctx, std::string_view id, std::string_view name,
                                    std::string_view content, bool enabled) override {
    // Passes all fields through, including the ones the caller did not mean to change.
    return s_->Update(ctx, id, name, content, enabled);
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override { return s_->Delete(ctx, id); }

 private:
  std::shared_ptr<S> s_;
};

// Forwards the profile operations, bindings included. This is the one adapter whose service
// pointer is protected, so a derived class can override single operations and still reach the
// wrapped service.
template <typename S>
class AgentProfileServiceOf : public AgentProfileService {
 public:
  explicit AgentProfileServiceOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  kit::Result<std::vector<Profile>> List(const kit::Context& ctx) override { return s_->List(ctx); }
  kit::Result<Profile> Get(const kit::Context& ctx, std::string_view id) override { return s_->Get(ctx, id); }
  kit::Result<Profile> Create(const kit::Context& ctx, const Input& in) override { return s_->Create(ctx, in); }
  kit::Result<Profile> Update(const kit::Context& ctx, std::string_view id, const Input& in) override {
    // The version inside the input travels with it untouched; any comparison with the stored
    // profile is left to S.
    return s_->Update(ctx, id, in);
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override { return s_->Delete(ctx, id); }
  kit::Result<Profile> SetTools(const kit::Context& ctx, std::string_view id, const Names& names) override {
    // The list is handed on as given, with no trimming or removal of duplicates. The route tests
    // expect " Read " next to "Read" to be refused as a duplicate, so that check has to come from
    // S.
    return s_->SetTools(ctx, id, names);
  }
  kit::Result<Profile> SetSkills(const kit::Context& ctx, std::string_view id, const Names& ids) override {
    return s_->SetSkills(ctx, id, ids);
  }
  kit::Result<Profile> SetMCP(const kit::Context& ctx, std::string_view id, const Names& ids) override {
    return s_->SetMCP(ctx, id, ids);
  }
  kit::Result<Profile> AddTool(const kit::Context& ctx, std::string_view id, std::string_view name) override {
    return s_->AddTool(ctx, id, name);
  }
  kit::Result<Profile> AddSkill(const kit::Context& ctx, std::string_view id, std::string_view skill_id) override {
    // The first id is the profile and the second the skill. Both are string_views, so swapping
    // them would compile and look up the wrong records.
    return s_->AddSkill(ctx, id, skill_id);
  }
  kit::Result<Profile> AddMCP(const kit::Context& ctx, std::string_view id, std::string_view mcp_id) override {
    return s_->AddMCP(ctx, id, mcp_id);
  }
  kit::Result<Profile> RemoveTool(const kit::Context& ctx, std::string_view id, std::string_view name) override {
    return s_->RemoveTool(ctx, id, name);
  }
  kit::Result<Profile> RemoveSkill(const kit::Context& ctx, std::string_view id, std::string_view skill_id) override {
    return s_->RemoveSkill(ctx, id, skill_id);
  }
  kit::Result<Profile> RemoveMCP(const kit::Context& ctx, std::string_view id, std::string_view mcp_id) override {
    return s_->RemoveMCP(ctx, id, mcp_id);
  }
  // Unlike the other operations this one names no profile: it concerns the built-in ones as a
  // group and reports a single status for all of them.
  kit::Status EnsureAppSpecialists(const kit::Context& ctx) override { return s_->EnsureAppSpecialists(ctx); }

 protected:
  // Visible to derived classes, so an override can call the service itself instead of going
  // through the forwarding method.
  std::shared_ptr<S> s_;
};

// The fields of a scheduled task that its routes set.
struct ScheduledTaskInput {
  std::string title;
  std::string goal;
  // Off unless set, so an input built without touching this field describes a task that is
  // switched off.
  bool enabled = false;
  // The schedule is kept as two strings, a kind and an expression. The struct does not check
  // either of them or whether they fit together.
  std::string schedule_kind;
  std::string schedule_expr;
  std::string workspace;
};

// The scheduled tasks, as their routes edit them. An unknown id fails with
// persist::ErrScheduledTaskNotFound (also when wrapped).
class ScheduledTaskService {
 public:
  virtual ~ScheduledTaskService() = default;
  // Most recently updated first.
  virtual kit::Result<std::vector<persist::ScheduledTask>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<persist::ScheduledTask> Get(const kit::Context& ctx, std::string_view id) = 0;
  // Takes the same input as Update but no id, so the new task's id is known only from the returned
  // record.
  virtual kit::Result<persist::ScheduledTask> Create(const kit::Context& ctx, const ScheduledTaskInput& in) = 0;
  // The input has no notion of an unset field: a struct filled only in part passes empty strings
  // and a false enabled, not "keep the old value".
  virtual kit::Result<persist::ScheduledTask> Update(const kit::Context& ctx, std::string_view id,
                                                     const ScheduledTaskInput& in) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
};

// A service with no records yet.
template <typename Base>
class Empty : public Base {
 public:
  // The override fits only a Base whose List is const and returns JSON, as in RecordLister, and
  // List must be its only pure operation. Interfaces with more operations need a specialisation
  // like the two below. The empty array is a success, so a route answers [] and not an error.
  kit::Result<kit::OrderedJSON> List(const kit::Context&) const override { return kit::OrderedJSON::array(); }
};

// MCPManager is an alias, so this specialises Empty for tool::mcp::ServerAdmin. It has to be
// declared before Empty<MCPManager> is first used, or the general template would be picked.
template <>
class Empty<MCPManager> : public MCPManager {
 public:
  kit::Result<std::vector<tool::mcp::Item>> List(const kit::Context&) override {
    return std::vector<tool::mcp::Item>{};
  }
  // With no servers at all, any id is unknown, so the operations that take one share the error
  // from missing().
  kit::Result<tool::mcp::Item> Get(const kit::Context&, std::string_view) override { return kit::Fail(missing()); }
  kit::Result<std::vector<tool::mcp::Item>> ImportJSON(const kit::Context&, std::string_view,
                                                       std::string_view) override {
    // An import names no existing server that could be missing, so it is refused with a message of
    // its own.
    return kit::Fail("mcp servers are not available");
  }
  kit::Result<tool::mcp::Item> UpdateJSON(const kit::Context&, std::string_view, std::string_view) override {
    return kit::Fail(missing());
  }
  kit::Result<tool::mcp::Item> SetScope(const kit::Context&, std::string_view, std::string_view) override {
    return kit::Fail(missing());
  }
  kit::Status Delete(const kit::Context&, std::string_view) override { return kit::Fail(missing()); }
  // The one change that reports success: it does nothing and remembers nothing, so a caller goes
  // on as if the switch had been stored.
  kit::Status SetToolEnabled(const kit::Context&, std::string_view, bool) override { return {}; }

 private:
  // Only declared here, with its definition kept out of the header. Being static, it needs no
  // state from the object.
  static kit::Error missing();
};

// Stands in for the scheduled tasks with an empty list. It keeps no state, so one object can serve
// any number of threads.
template <>
class Empty<ScheduledTaskService> : public ScheduledTaskService {
 public:
  kit::Result<std::vector<persist::ScheduledTask>> List(const kit::Context&) override {
    return std::vector<persist::ScheduledTask>{};
  }
  kit::Result<persist::ScheduledTask> Get(const kit::Context&, std::string_view) override {
    // Returns the sentinel that the interface promises for an unknown id, so routes tested against
    // this form take the same path as with a real service.
    return kit::Fail(persist::ErrScheduledTaskNotFound);
  }
  kit::Result<persist::ScheduledTask> Create(const kit::Context&, const ScheduledTaskInput&) override {
    // A plain message and not the sentinel, because creating a task looks up no id and "not found"
    // would mislead.
    return kit::Fail("scheduled tasks are not available");
  }
  kit::Result<persist::ScheduledTask> Update(const kit::Context&, std::string_view,
                                             const ScheduledTaskInput&) override {
    return kit::Fail(persist::ErrScheduledTaskNotFound);
  }
  kit::Status Delete(const kit::Context&, std::string_view) override {
    // Fails like a lookup instead of quietly succeeding, so deleting an unknown task is reported
    // to the caller.
    return kit::Fail(persist::ErrScheduledTaskNotFound);
  }
};

// The scheduled-task service of the schedule package behind the routes'
// interface.
std::shared_ptr<ScheduledTaskService> ScheduledTasksOf(std::shared_ptr<schedule::Service> service);

}  // namespace harness::handler
