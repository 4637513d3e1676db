/*
 * Turns live sessions, messages and events into stored rows and records, and builds messages and
 * sessions back from them. On the way out, snapshotHistory checks a session and copies it under
 * its lock, while recordFromMessage, recordFromToolMessage and recordFromEvent fill single records
 * on top of BaseRecord. On the way back, messagesFrom picks the "message" records and sessionFrom
 * joins them with the row. No state is kept between calls, and a failed check or JSON conversion
 * ends the call with an error instead of a partial result.
 */
#include "harness/history/convert.h"
#include "kit/mutex.h"


namespace harness::history {

namespace {

// The match is exact, so a role in other letter case counts as unknown. A new role has to be added
// here, or snapshotHistory refuses the sessions that carry it.
bool KnownRole(std::string_view r) {
  return r == core::kRoleMain || r == core::kRoleSub || r == core::kRoleScheduled || r == core::kRoleOnboarding ||
         r == core::kRoleApp;
}

// The caller must hold the lock of s. The first broken rule ends the check, and the id is tested
// first because the later messages quote it.
kit::Status CheckSession(const core::Session& s) REQUIRES(s) {
  const std::string& id = s.ID;
  if (id.empty()) return kit::Fail("session id is required");
  if (s.Title.empty()) return kit::Failf("session {} title is required", id);
  if (s.Role.empty()) return kit::Failf("session {} role is required", id);
  if (!KnownRole(s.Role)) return kit::Failf("session {} has unknown role: {}", id, s.Role);
  // A parent belongs to the sub role alone: with parent_id "p1", main, scheduled, onboarding and
  // app sessions are refused, and with an empty one a sub session is.
  if (s.Role == core::kRoleMain && !s.ParentID.empty()) {
    return kit::Failf("session {} main role requires empty parent_id", id);
  }
  if ((s.Role == core::kRoleScheduled || s.Role == core::kRoleOnboarding || s.Role == core::kRoleApp) &&
      !s.ParentID.empty()) {
    return kit::Failf("session {} {} role requires empty parent_id", id, s.Role);
  }
  if (s.Role == core::kRoleSub && s.ParentID.empty()) return kit::Failf("session {} sub role requires parent_id", id);
  if (s.CreatedAt.IsZero()) return kit::Failf("session {} created_at is required", id);
  if (s.UpdatedAt.IsZero()) return kit::Failf("session {} updated_at is required", id);
  return {};
}

// Sets the four fields that all record kinds share; the others keep their defaults until the
// caller fills them. The instance id is copied, so the record does not depend on the text behind
// the view.
persist::HistoryRecord BaseRecord(std::string id, std::string_view instance_id, const char* kind,
                                  const kit::Time& at) {
  persist::HistoryRecord r;
  r.id = std::move(id);
  r.instance_id = std::string(instance_id);
  r.kind = kind;
  r.created_at = at;
  return r;
}

}  // namespace

// "inst1" and "call_1" give "tool:inst1:call_1". recordFromToolMessage and recordFromEvent both
// build the id here, so one call gets the same id by either route.
std::string ToolRecordID(std::string_view instance_id, std::string_view call_id) {
  return fmt::format("tool:{}:{}", instance_id, call_id);
}

kit::Result<HistorySnapshot> snapshotHistory(const core::Session& s) {
  // Held until the return, so the check, the JSON texts and the message copy all see one state of
  // the session.
  kit::ScopedLock lk(s);
  if (auto st = CheckSession(s); !st) return kit::Fail(st.error());
  HistorySnapshot snap;
  persist::HistorySession& row = snap.row;
  // The lists are converted before the row is filled, and each error names the session and the
  // list that could not be written.
  auto todos = marshalSlice(s.Todos);
  if (!todos) return kit::Fail(kit::Wrap(todos.error(), "session {} todos", s.ID));
  auto pending = marshalSlice(s.Pending);
  if (!pending) return kit::Fail(kit::Wrap(pending.error(), "session {} pending", s.ID));
  auto partial = marshalSlice(s.PartialOutputs);
  if (!partial) return kit::Fail(kit::Wrap(partial.error(), "session {} partial outputs", s.ID));
  auto model_messages = marshalSlice(s.ModelMessages);
  if (!model_messages) return kit::Fail(kit::Wrap(model_messages.error(), "session {} model messages", s.ID));
  // Messages still unread are all stored already: there is nothing to add.
  if (!s.Messages.Deferred()) snap.messages = s.Messages.items();

  row.instance_id = s.ID;
  row.parent_id = s.ParentID;
  row.title = s.Title;
  row.status = s.Status();
  row.model_id = s.ModelID;
  row.model = s.Model;
  row.workspace = s.Workspace;
  row.depth = static_cast<int>(s.Depth);
  row.agent_role = s.Role;
  row.label = s.Label;
  row.previous_response_id = s.PreviousResponseID;
  row.progress = s.Progress;
  row.step = static_cast<int>(s.Step);
  row.extra_steps = static_cast<int>(s.ExtraSteps);
  row.todos_json = std::move(*todos);
  row.pending_json = std::move(*pending);
  row.partial_outputs_json = std::move(*partial);
  row.model_messages_json = std::move(*model_messages);
  row.last_input_tokens = s.LastInputTokens;
  row.color = s.Color;
  row.category_id = s.CategoryID;
  row.created_at = s.CreatedAt;
  row.updated_at = s.UpdatedAt;
  return snap;
}

// The record id is the message's own id, with no instance or kind added, unlike the ids of step,
// tool and approval records.
kit::Result<persist::HistoryRecord> recordFromMessage(std::string_view instance_id, const core::Message& m) {
  if (m.ID.empty()) return kit::Fail("message id is required");
  if (m.Time.IsZero()) return kit::Fail("message time is required");
  persist::HistoryRecord r = BaseRecord(m.ID, instance_id, "message", m.Time);
  r.role = m.Role;
  r.content = m.Content;
  r.reasoning_content = m.ReasoningContent;
  if (m.ToolCall) {
    r.tool_name = m.ToolCall->Name;
    r.tool_call_id = m.ToolCall->CallID;
    r.arguments = m.ToolCall->Arguments;
  }
  if (m.ToolResult) {
    r.output = m.ToolResult->Output;
    // The call's id and name win, and the result's fill in just where they are empty. A message
    // with a result alone thus still stores which call it answers.
    if (r.tool_call_id.empty()) r.tool_call_id = m.ToolResult->CallID;
    if (r.tool_name.empty()) r.tool_name = m.ToolResult->Name;
  }
  return r;
}

// Leaves is_error and duration_ms at their defaults. The record that recordFromEvent makes for the
// same call sets both, under the same id.
kit::Result<persist::HistoryRecord> recordFromToolMessage(std::string_view instance_id, const core::Message& m) {
  if (!m.ToolCall) return kit::Fail("tool message is missing tool_call");
  if (m.ToolCall->CallID.empty()) return kit::Fail("tool call id is required");
  if (m.Time.IsZero()) return kit::Fail("tool message time is required");
  persist::HistoryRecord r = BaseRecord(ToolRecordID(instance_id, m.ToolCall->CallID), instance_id, "tool", m.Time);
  r.tool_name = m.ToolCall->Name;
  r.tool_call_id = m.ToolCall->CallID;
  r.arguments = m.ToolCall->Arguments;
  if (m.ToolResult) r.output = m.ToolResult->Output;
  return r;
}

namespace {

// One "message" record as its message; Text takes a field's text, by copy
// or by move.
template <typename Record, typename Text>
core::Message MessageOf(Record& r, Text text) {
  // Decided before any text is taken.
  const bool called = !r.tool_call_id.empty() || !r.tool_name.empty();
  // The role is enough, so a tool message with an empty output still gets a ToolResult. Under the
  // moving Text, role and output may be blank once read, which is why this cannot be tested
  // further down.
  const bool result = !r.output.empty() || r.role == core::kMessageTool;
  core::Message m;
  m.ID = text(r.id);
  m.Role = text(r.role);
  m.Content = text(r.content);
  m.ReasoningContent = text(r.reasoning_content);
  m.Time = r.created_at;
  // With both parts present, the call gets copies of the id and name and the result takes the
  // originals. Taking them for the call would leave the result without them when Text moves. The
  // arguments are used once, so they can be taken here.
  if (called && result) {
    m.ToolCall = core::ToolCall{.ID = "", .CallID = r.tool_call_id, .Name = r.tool_name, .Arguments = text(r.arguments)};
  } else if (called) {
    m.ToolCall = core::ToolCall{
        .ID = "", .CallID = text(r.tool_call_id), .Name = text(r.tool_name), .Arguments = text(r.arguments)};
  }
  // An empty output falls back to the content: role tool, content "done" and output "" give Output
  // "done". The content is copied, so the message keeps its own text.
  if (result) {
    m.ToolResult = core::FunctionOutput{.CallID = text(r.tool_call_id),
                                        .Name = text(r.tool_name),
                                        .Output = r.output.empty() ? m.Content : text(r.output)};
  }
  return m;
}

}  // namespace

core::List<core::Message> messagesFrom(const std::vector<persist::HistoryRecord>& records) {
  // Starts from the non-nil empty list, the same form unmarshalSlice returns for null, so no
  // records and no "message" records give the same result.
  core::List<core::Message> out = core::List<core::Message>::Empty();
  for (const auto& r : records) {
    if (r.kind != "message") continue;
    out.push_back(MessageOf(r, [](const std::string& v) { return v; }));
  }
  return out;
}

// The kind is not checked, so the caller must pass a "message" record. Its moved texts must not be
// relied on afterwards.
core::Message messageFrom(persist::HistoryRecord&& record) {
  return MessageOf(record, [](std::string& v) { return std::move(v); });
}

kit::Result<std::shared_ptr<core::Session>> sessionFrom(const std::vector<persist::HistoryRecord>& records,
                                                        const persist::HistorySession& row) {
  return sessionFrom(messagesFrom(records), row);
}

// Checks the row and decodes its lists before the session is created, so an error cannot leave a
// half-filled one. The title and the role's name are not checked here; CheckSession does that when
// a snapshot is taken.
kit::Result<std::shared_ptr<core::Session>> sessionFrom(core::List<core::Message> messages,
                                                        const persist::HistorySession& row) {
  if (row.instance_id.empty()) return kit::Fail("history session instance id is required");
  if (row.created_at.IsZero()) return kit::Failf("history session {} created_at is required", row.instance_id);
  if (row.updated_at.IsZero()) return kit::Failf("history session {} updated_at is required", row.instance_id);
  std::string role = row.agent_role;
  // A row without a role gets one from its parent: "" gives main and "p1" gives sub, which agrees
  // with the parent rules in CheckSession.
  if (role.empty()) role = row.parent_id.empty() ? core::kRoleMain : core::kRoleSub;

  auto todos = unmarshalSlice<core::Todo>(row.todos_json);
  if (!todos) return kit::Fail(kit::Wrap(todos.error(), "session {} todos", row.instance_id));
  auto pending = unmarshalSlice<core::Pause>(row.pending_json);
  if (!pending) return kit::Fail(kit::Wrap(pending.error(), "session {} pending", row.instance_id));
  auto partial = unmarshalSlice<core::FunctionOutput>(row.partial_outputs_json);
  if (!partial) return kit::Fail(kit::Wrap(partial.error(), "session {} partial outputs", row.instance_id));
  // unmarshalSlice refuses empty text, so an empty column is read as "[]" here. The other three
  // columns have no such default, and an empty text in them fails the load.
  std::string_view mm = row.model_messages_json.empty() ? std::string_view("[]") : row.model_messages_json;
  auto model_messages = unmarshalSlice<core::Message>(mm);
  if (!model_messages) {
    return kit::Fail(kit::Wrap(model_messages.error(), "session {} model messages", row.instance_id));
  }

  auto s = std::make_shared<core::Session>();
  s->ID = row.instance_id;
  s->ParentID = row.parent_id;
  s->Role = role;
  s->Restore(row.status);
  // Not shared yet: the lock is free, and lets the analysis check the fields.
  kit::ScopedLock lk(*s);
  s->Title = row.title;
  s->ModelID = row.model_id;
  s->Model = row.model;
  s->Workspace = row.workspace;
  s->Depth = row.depth;
  s->Label = row.label;
  s->PreviousResponseID = row.previous_response_id;
  s->Progress = row.progress;
  s->Step = row.step;
  s->ExtraSteps = row.extra_steps;
  s->LastInputTokens = row.last_input_tokens;
  s->Color = row.color;
  s->CategoryID = row.category_id;
  s->CreatedAt = row.created_at;
  s->UpdatedAt = row.updated_at;
  s->Messages = std::move(messages);
  s->Todos = std::move(*todos);
  s->Pending = std::move(*pending);
  s->PartialOutputs = std::move(*partial);
  s->ModelMessages = std::move(*model_messages);
  return s;
}

// There are three outcomes: an error when the event lacks what its record needs, a record, or an
// empty optional for types that store nothing.
kit::Result<std::optional<persist::HistoryRecord>> recordFromEvent(const core::Event& ev, const kit::Time& now) {
  const kit::Time at = ev.Time.IsZero() ? now : ev.Time;
  const std::string& type = ev.Type;
  if (type == core::kEventMessage) {
    if (!ev.Message) return kit::Fail("message event is missing payload");
    // The record takes the message's own time, not at, so a message without a time is refused even
    // if the event has one.
    auto r = recordFromMessage(ev.InstanceID, *ev.Message);
    if (!r) return kit::Fail(r.error());
    return std::optional(std::move(*r));
  }
  if (type == core::kEventLoopStep) {
    if (ev.Step < 1) return kit::Fail("loop.step is missing step number");
    if (ev.RequestJSON.empty()) return kit::Fail("loop.step is missing request json");
    // Step 3 of "abc" gives "step:abc:3", so emitting the same step again yields the same id.
    persist::HistoryRecord r = BaseRecord(fmt::format("step:{}:{}", ev.InstanceID, ev.Step), ev.InstanceID, "step", at);
    r.model = ev.Model;
    r.step = static_cast<int>(ev.Step);
    r.duration_ms = ev.DurationMs;
    r.stop_reason = ev.StopReason;
    r.request_json = ev.RequestJSON;
    // Without usage the token counts keep their defaults; the step is still recorded.
    if (ev.Usage) {
      r.input_tokens = ev.Usage->InputTokens;
      r.output_tokens = ev.Usage->OutputTokens;
      r.cached_tokens = ev.Usage->CachedTokens;
    }
    return std::optional(std::move(r));
  }
  if (type == core::kEventToolCompleted) {
    if (!ev.ToolCall) return kit::Fail("tool.completed is missing tool_call");
    if (ev.ToolCall->CallID.empty()) return kit::Fail("tool.completed call id is required");
    persist::HistoryRecord r = BaseRecord(ToolRecordID(ev.InstanceID, ev.ToolCall->CallID), ev.InstanceID, "tool", at);
    r.tool_name = ev.ToolCall->Name;
    r.tool_call_id = ev.ToolCall->CallID;
    r.arguments = ev.ToolCall->Arguments;
    if (ev.ToolResult) r.output = ev.ToolResult->Output;
    r.is_error = ev.IsError;
    r.duration_ms = ev.DurationMs;
    return std::optional(std::move(r));
  }
  if (type == core::kEventToolApprovalRequired) {
    if (!ev.Pause) return kit::Fail("tool.approval_required is missing pause");
    if (ev.Pause->CallID.empty()) return kit::Fail("tool.approval_required call id is required");
    // The prefix keeps the approval apart from the tool record of the same call: "approval:abc:c2"
    // beside "tool:abc:c2".
    persist::HistoryRecord r = BaseRecord(fmt::format("approval:{}:{}", ev.InstanceID, ev.Pause->CallID), ev.InstanceID,
                                          "approval", at);
    r.tool_name = ev.Pause->Name;
    r.tool_call_id = ev.Pause->CallID;
    r.arguments = ev.Pause->Arguments;
    r.status = ev.Status;
    return std::optional(std::move(r));
  }
  if (type == core::kEventInstanceStatus || type == core::kEventInstanceCompleted || type == core::kEventError) {
    // A new id each time, so two equal status events make two records.
    persist::HistoryRecord r = BaseRecord(core::NewID(), ev.InstanceID, "status", at);
    r.status = ev.Status;
    r.error = ev.Error;
    r.content = ev.Error;
    return std::optional(std::move(r));
  }
  // An empty optional is a success and tells the caller there is no record to write, as for
  // streamed deltas.
  return std::optional<persist::HistoryRecord>();
}

}  // namespace harness::history
