/*
 * Pins the exact JSON text of sessions, snapshots, tool specs and events, and what the readers do
 * with stored, partial and malformed input. Most tests fill a record, marshal it and compare with
 * a literal, so member order, left-out members, escapes and the difference between null and [] all
 * count. Several tests then read text back and compare values or write it again, which ties the
 * two directions together. Sessions go through their own MarshalJSON and UnmarshalJSON, while the
 * other records use the Marshal and Unmarshal templates. One test holds the direct event writer to
 * the text of the general route.
 */
#include "harness/core/codec.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "harness/core/session.h"

namespace harness::core {
namespace {

// A text that does not parse records a failure without stopping the test, and the zero time is
// returned, so later comparisons in the same test may fail as well.
kit::Time T(std::string_view s) {
  auto t = kit::ParseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(kit::Time{});
}

TEST(CoreJSON, SessionWritesEveryStoredKeyInOrder) {
  Session s;
  s.ID = "s1";
  s.Restore(kStatusCreated);
  s.Workspace = "/w";
  s.ModelID = "m1";
  s.Model = "gpt";
  s.Title = "新对话";
  // The fraction must come out as .5 without padding and the +08:00 offset must survive;
  // converting to UTC on the way would break the expected text.
  s.CreatedAt = T("2025-01-02T11:04:05.5+08:00");
  s.Role = kRoleMain;
  s.Todos = List<Todo>::Empty();
  auto text = s.MarshalJSON();
  ASSERT_TRUE(text.has_value());
  // No progress and never compacted: both left out; label and parent_id stay.
  EXPECT_EQ(*text,
            R"({"id":"s1","status":"created","workspace":"/w","model_id":"m1","model":"gpt",)"
            R"("title":"新对话","created_at":"2025-01-02T11:04:05.5+08:00",)"
            R"("updated_at":"0001-01-01T00:00:00Z","parent_id":"","depth":0,"role":"main","label":"",)"
            R"("previous_response_id":"","color":"","category_id":"","messages":null,"todos":[],)"
            R"("pending":null,"partial_outputs":null,"step":0,"extra_steps":0,"last_input_tokens":0})");

  // Progress is set last but must appear between previous_response_id and color, because the text
  // follows the declared order and not the order of assignment.
  s.Progress = "正在调用 Shell";
  s.ModelMessages.push_back(Message{.ID = "x", .Role = kMessageUser, .Content = "hi"});
  text = s.MarshalJSON();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("previous_response_id":"","progress":"正在调用 Shell","color")"), std::string::npos);
  // Matching up to the closing brace shows that model_messages is the last member. The message's
  // unset time is still written, as the zero time, while its absent tool call and result are left
  // out.
  EXPECT_TRUE(text->ends_with(
      R"("last_input_tokens":0,"model_messages":[{"id":"x","role":"user","content":"hi","time":"0001-01-01T00:00:00Z"}]})"));
}

TEST(CoreJSON, SessionReadsStoredFormAndDerivesTheRole) {
  struct Case {
    std::string json;
    std::string role;
  };
  // A role in the text wins, even with a parent, as "scheduled" shows. With the role missing, a
  // parent gives "sub" and no parent gives "main"; an empty role without a parent also gives
  // "main".
  const Case cases[] = {
      {R"({"id":"c","parent_id":"p"})", "sub"},
      {R"({"id":"c"})", "main"},
      {R"({"id":"c","parent_id":"p","role":"scheduled"})", "scheduled"},
      {R"({"id":"c","role":""})", "main"},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_TRUE(s.UnmarshalJSON(c.json).has_value()) << c.json;
    EXPECT_EQ(s.Role, c.role) << c.json;
  }

  // The stored form reads back to the same text: [] stays [], null stays null.
  const std::string stored =
      R"({"id":"s1","status":"waiting_approval","workspace":"/w","model_id":"m","model":"gpt",)"
      R"("title":"t","created_at":"2025-01-02T11:04:05.123456789+08:00","updated_at":"2025-01-02T03:04:05Z",)"
      R"("parent_id":"p","depth":1,"role":"sub","label":"context-summary","previous_response_id":"r",)"
      R"("progress":"等待批准 · Shell","color":"red","category_id":"c",)"
      R"("messages":[{"id":"m1","role":"tool","content":"out","tool_call":{"id":"","call_id":"c1",)"
      R"("name":"Shell","arguments":"{\"cmd\":\"ls\"}"},"tool_result":{"call_id":"c1","name":"Shell",)"
      R"("output":"out","is_error":true},"time":"2025-01-02T11:04:06-05:30"}],"todos":[],)"
      R"("pending":[{"kind":"approval","call_id":"c2","name":"Shell","arguments":"{}"}],)"
      R"("partial_outputs":null,"step":3,"extra_steps":40,"last_input_tokens":1234,)"
      R"("model_messages":[{"id":"sum","role":"user","content":"summary","time":"0001-01-01T00:00:00Z"}]})";
  Session s;
  ASSERT_TRUE(s.UnmarshalJSON(stored).has_value());
  EXPECT_EQ(s.Depth, 1);
  EXPECT_TRUE(s.Todos.empty() && !s.Todos.IsNil());
  EXPECT_TRUE(s.PartialOutputs.IsNil());
  // A fatal check, since the lines below index the first message and would read out of bounds on
  // an empty list.
  ASSERT_EQ(s.Messages.size(), 1u);
  ASSERT_TRUE(s.Messages[0].ToolCall.has_value());
  EXPECT_EQ(s.Messages[0].ToolCall->Arguments, R"({"cmd":"ls"})");
  // The sign of the offset covers the minutes too: -05:30 is -(18000 + 1800) = -19800 seconds, not
  // -18000 + 1800.
  EXPECT_EQ(s.Messages[0].Time.offset_sec, -(5 * 3600 + 30 * 60));
  auto again = s.MarshalJSON();
  ASSERT_TRUE(again.has_value());
  // Comparing whole texts also covers what the field checks skip: nine fraction digits, Z next to
  // numeric offsets, the empty tool call id and the escaped quotes in the arguments.
  EXPECT_EQ(*again, stored);

  // Progress and model_messages missing from the text keep what was there;
  // every other stored field is replaced.
  ASSERT_TRUE(s.UnmarshalJSON(R"({"id":"s2"})").has_value());
  EXPECT_EQ(s.Progress, "等待批准 · Shell");
  EXPECT_EQ(s.ModelMessages.size(), 1u);
  EXPECT_TRUE(s.Messages.IsNil());
  EXPECT_EQ(s.Step, 0);
  // The role was "sub" before this read. The new text has neither role nor parent_id, so the role
  // is derived afresh instead of being kept.
  EXPECT_EQ(s.Role, "main");

  // A bad text is refused and leaves the instance as it was.
  for (std::string_view bad : {R"({"id":"s3","step":"x"})", R"({"created_at":"yesterday"})",
                               R"({"messages":{}})", "[1]", "{"}) {
    // The cases are a wrong member type, an unreadable time, an object in place of a list, an
    // array at the top and truncated text. The first carries a valid id before the bad step, so a
    // reader that filled the session member by member would leave "s3" behind.
    EXPECT_FALSE(s.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_EQ(s.ID, "s2");
  }
}

TEST(CoreJSON, InstanceViewsLeaveOutEmptyLabelParentAndProgress) {
  Session s;
  s.ID = "i";
  s.Restore(kStatusCompleted);
  s.Role = kRoleMain;
  s.UpdatedAt = T("2025-06-01T08:00:00+08:00");
  // Label, parent and progress are empty here and all three are left out, unlike the stored
  // session form, which keeps label and parent_id even when empty.
  EXPECT_EQ(Marshal(s.ListItem()),
            R"({"id":"i","status":"completed","workspace":"","model_id":"","model":"","title":"",)"
            R"("role":"main","color":"","category_id":"","created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"2025-06-01T08:00:00+08:00"})");
  // An instance without entries gives null lists, also when its lists were
  // set to empty ones.
  s.Todos = List<Todo>::Empty();
  EXPECT_TRUE(Marshal(s.Snapshot()).ends_with(R"(,"messages":null,"todos":null,"pending":null})"));

  s.ParentID = "p";
  s.Label = "context-summary";
  s.Progress = "加载上下文";
  s.Todos.push_back(Todo{"t1", "write", "pending"});
  std::string snap = Marshal(s.Snapshot());
  EXPECT_NE(snap.find(R"("role":"main","label":"context-summary","parent_id":"p","progress":"加载上下文","color")"),
            std::string::npos);
  // Once one list has an entry it is written out, while the still empty pending list stays null.
  EXPECT_TRUE(snap.ends_with(R"("todos":[{"id":"t1","content":"write","status":"pending"}],"pending":null})"));
}

TEST(CoreJSON, ToolSpecHidesRegistryFieldsTheSnapshotKeepsThem) {
  ToolSpec spec;
  spec.Name = "Read";
  spec.Description = "Reads <file> & more";
  spec.Parameters = kit::JSON::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  spec.Permission = kPermissionAuto;
  spec.Parallel = true;
  // The timeout appears in neither expected text below, neither in the plain spec nor in the
  // request snapshot.
  spec.Timeout = std::chrono::seconds(30);
  spec.Source = "builtin";
  spec.Group = "files";
  // Source, group and scope are missing from the plain spec's text but follow "parallel" in the
  // snapshot's form of the same tool.
  spec.Scope = "subagent";
  // Schema keys are written sorted, as a map.
  EXPECT_EQ(Marshal(spec),
            R"({"name":"Read","description":"Reads \u003cfile\u003e \u0026 more",)"
            R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},)"
            R"("permission":"auto","parallel":true})");

  CompleteRequest req;
  req.ModelID = "m1";
  req.Model = "gpt";
  // A recognisable value, so that the search below can show that the key does not reach the
  // snapshot text.
  req.APIKey = "sk-secret-key";
  req.BaseURL = "http://127.0.0.1:1/v1";
  req.ChatMode = kChatModeCompletions;
  req.Instructions = "be brief";
  req.UserText = "hi";
  req.Tools.push_back(spec);
  // Covers the other shape of a tool: type is written because it is set, unset parameters become
  // null, and the empty source, group and scope are left out.
  ToolSpec hosted;
  hosted.Name = "web_search";
  hosted.Type = "web_search";
  req.Tools.push_back(hosted);
  req.Messages.push_back(Message{.ID = "u", .Role = kMessageUser, .Content = "hi",
                                 .Images = {ImageInput{.URL = "data:image/png;base64,AA"}}});
  auto text = req.SnapshotJSON();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("sk-secret-key"), std::string::npos);
  // Empty members are not treated alike: user_images is left out altogether, while extra_body and
  // tool_outputs stay as null.
  EXPECT_EQ(*text,
            R"({"model_id":"m1","model":"gpt","base_url":"http://127.0.0.1:1/v1","chat_mode":"completions",)"
            R"("extra_body":null,"instructions":"be brief","previous_response_id":"","user_text":"hi",)"
            R"("tool_outputs":null,"tools":[{"name":"Read","description":"Reads \u003cfile\u003e \u0026 more",)"
            R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},)"
            R"("permission":"auto","parallel":true,"source":"builtin","group":"files","scope":"subagent"},)"
            R"({"name":"web_search","description":"","parameters":null,"permission":"","parallel":false,)"
            R"("type":"web_search"}],"messages":[{"id":"u","role":"user","content":"hi",)"
            R"("images":[{"url":"data:image/png;base64,AA"}],"time":"0001-01-01T00:00:00Z"}]})");

  req.UserImages.push_back(ImageInput{.Name = "a.png", .MIME = "image/png", .URL = "data:x"});
  req.ToolOutputs = List<FunctionOutput>::Empty();
  // The seed is above the signed 64-bit maximum of 9223372036854775807, so it must be carried as
  // unsigned; going through a double would lose digits. The whole-valued 1.0 is written as 1.
  req.ExtraBody = kit::JSON{{"seed", 12345678901234567890ull}, {"temperature", 1.0}};
  text = req.SnapshotJSON();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("extra_body":{"seed":12345678901234567890,"temperature":1})"), std::string::npos);
  EXPECT_NE(text->find(R"("user_text":"hi","user_images":[{"name":"a.png","mime":"image/png","url":"data:x"}],)"
                       R"("tool_outputs":[],"tools":[)"),
            std::string::npos);
  auto back = Unmarshal<RequestSnapshot>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, req.Snapshot());
}

TEST(CoreJSON, EventsWriteOnlyWhatTheyCarry) {
  Event step;
  step.Type = kEventLoopStep;
  step.InstanceID = "i";
  step.Time = T("2025-01-02T11:04:05.25+08:00");
  // CachedTokens stays zero and is left out of the usage object, which therefore has three members
  // in the expected text.
  step.Usage = Usage{.InputTokens = 10, .OutputTokens = 2, .TotalTokens = 12};
  step.Model = "gpt";
  step.DurationMs = 850;
  step.StopReason = "end_turn";
  // The request text belongs to the event in memory only, and the expected text must not contain
  // it.
  step.RequestJSON = R"({"model":"secret-request"})";
  EXPECT_EQ(Marshal(step),
            R"({"type":"loop.step","instance_id":"i","time":"2025-01-02T11:04:05.25+08:00",)"
            R"("usage":{"input_tokens":10,"output_tokens":2,"total_tokens":12},"model":"gpt",)"
            R"("duration_ms":850,"stop_reason":"end_turn"})");

  Event done;
  done.Type = kEventToolCompleted;
  done.InstanceID = "i";
  done.ToolCall = ToolCall{"c1", "c1", "Write", R"({"path":"a.html"})"};
  done.ToolResult = FunctionOutput{.CallID = "c1", .Name = "Write", .Output = "wrote <a>"};
  // Copies the call and result set just above, so those assignments must come first. The message
  // has its own time, while the event's time stays unset and is written as the zero time.
  done.Message = Message{.ID = "m", .Role = kMessageTool, .Content = "wrote <a>", .ToolCall = done.ToolCall,
                         .ToolResult = done.ToolResult, .Time = T("2025-01-02T03:04:05Z")};
  // In an event even a set but empty list is left out, where a session would write [].
  done.Todos = List<Todo>::Empty();
  done.DurationMs = 3;
  EXPECT_EQ(Marshal(done),
            R"({"type":"tool.completed","instance_id":"i","time":"0001-01-01T00:00:00Z",)"
            R"("message":{"id":"m","role":"tool","content":"wrote \u003ca\u003e",)"
            R"("tool_call":{"id":"c1","call_id":"c1","name":"Write","arguments":"{\"path\":\"a.html\"}"},)"
            R"("tool_result":{"call_id":"c1","name":"Write","output":"wrote \u003ca\u003e"},)"
            R"("time":"2025-01-02T03:04:05Z"},)"
            R"("tool_call":{"id":"c1","call_id":"c1","name":"Write","arguments":"{\"path\":\"a.html\"}"},)"
            R"("tool_result":{"call_id":"c1","name":"Write","output":"wrote \u003ca\u003e"},"duration_ms":3})");

  Event pause;
  pause.Type = kEventToolApprovalRequired;
  pause.InstanceID = "i";
  pause.Status = kStatusWaitingApproval;
  // Within a question, allow_other and multiple are written even when false, but a missing options
  // list is left out, as the second question shows. A zero grant is left out as well.
  pause.Pause = Pause{.Kind = kPauseQuestion, .CallID = "q1", .Name = "AskUser", .Arguments = "{}",
                      .Questions = {Question{.ID = "a", .Prompt = "Which?", .Options = {"x", "y"}},
                                    Question{.ID = "b", .Prompt = "Why?", .AllowOther = true}},
                      .Grant = 0};
  pause.Preview = PreviewHint{.Path = "index.html"};
  // A present snapshot is written in full even though all its fields are empty; only an absent one
  // is left out of the event.
  pause.Snapshot = core::Snapshot{};
  pause.IsError = true;
  pause.Step = 2;
  std::string text = Marshal(pause);
  EXPECT_EQ(text,
            R"({"type":"tool.approval_required","instance_id":"i","time":"0001-01-01T00:00:00Z",)"
            R"("status":"waiting_approval","pause":{"kind":"question","call_id":"q1","name":"AskUser",)"
            R"("arguments":"{}","questions":[{"id":"a","prompt":"Which?","options":["x","y"],)"
            R"("allow_other":false,"multiple":false},{"id":"b","prompt":"Why?","allow_other":true,)"
            R"("multiple":false}]},"step":2,"snapshot":{"instance":{"id":"","status":"","workspace":"",)"
            R"("model_id":"","model":"","title":"","role":"","color":"","category_id":"",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"},)"
            R"("messages":null,"todos":null,"pending":null},"is_error":true,"preview":{"path":"index.html"}})");

  // Events read back to the same values (RequestJSON is never carried).
  for (const Event* ev : {&step, &done, &pause}) {
    auto back = Unmarshal<Event>(Marshal(*ev));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    Event want = *ev;
    want.RequestJSON.clear();
    if (want.Todos.empty()) want.Todos.SetNil();  // left out when empty
    EXPECT_EQ(*back, want);
  }
}

// Marshal on an Event picks the non-template overload, which writes text directly, so the general
// route has to be spelled out as Dump of ToJSON. A member added to only one of the two routes
// shows up here once an event below sets it.
TEST(CoreJSON, EventTextIsTheTextOfItsJSONValue) {
  std::vector<Event> events;
  // The texts cover web-escaped characters, control characters, quotes and backslashes, bytes that
  // are not valid UTF-8, a three-byte character cut after two bytes, the U+2028 and U+2029
  // separators, a four-byte character and empty text. The test asks only that both routes agree,
  // not what they write. A hex escape takes in every hex digit after it, so keep another kind of
  // character behind one when editing.
  for (std::string text : {std::string("@0.1;"), std::string("<b>&amp;</b>"), std::string("\x01\n\t\"\\ \x7f"),
                           std::string("bad \xff\xfe utf-8 \xe4\xb8"), std::string("line\u2028sep\u2029 生成中 😀"),
                           std::string()}) {
    Event delta;
    delta.Type = kEventMessageDelta;
    delta.InstanceID = "0123456789abcdef0123456789abcdef";
    delta.Time = T("2025-01-02T11:04:05.123456789+08:00");
    delta.Text = text;
    events.push_back(delta);
  }
  // Fills nested records and number limits in one event. INT64_MIN has no positive counterpart, so
  // a writer that negates before printing digits would overflow.
  Event full;
  full.Type = kEventMessage;
  full.InstanceID = "i<1>";
  full.Status = kStatusRunning;
  full.Message = Message{.ID = "m", .Role = kMessageUser, .Content = "看 <img>",
                         .Images = {ImageInput{.Name = "a.png", .MIME = "image/png", .URL = "data:x"}, ImageInput{}},
                         .Time = T("2025-01-02T03:04:05Z")};
  full.Todos = {Todo{.ID = "t", .Content = "do", .Status = "pending"}};
  full.Step = -3;
  full.DurationMs = INT64_MIN;
  full.Usage = Usage{.CachedTokens = INT64_MAX};
  // Mixes a set but empty list with lists holding nearly blank records, so both routes must agree
  // on [] and on which empty members to leave out inside each entry.
  full.Snapshot = Snapshot{.Messages = List<Message>::Empty(), .Todos = {Todo{}}, .Pending = {Pause{.Kind = "x"}}};
  full.Error = "boom \"quoted\"";
  full.IsError = true;
  events.push_back(full);
  for (const auto& ev : events) EXPECT_EQ(Marshal(ev), kit::Dump(ToJSON(ev))) << ev.Text;
}

TEST(CoreJSON, ReadersAcceptNullListsAndIgnoreUnknownMembers) {
  // A null list reads as nil and a null optional record as absent, and the unknown "extra" object
  // is skipped without an error.
  auto res = Unmarshal<ToolResult>(
      R"({"output":"ok","is_error":false,"todos":null,"extra":{"x":1},"pause":null})");
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->Todos.IsNil());
  EXPECT_FALSE(res->Pause.has_value());

  auto list = Unmarshal<List<Todo>>(R"([{"id":"1","content":"a","status":"done"}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Marshal(*list), R"([{"id":"1","content":"a","status":"done"}])");
  // The text null is a valid list and stays apart from [] in both directions: it reads as nil, and
  // nil writes null again.
  auto nil = Unmarshal<List<Todo>>("null");
  ASSERT_TRUE(nil.has_value());
  EXPECT_EQ(Marshal(*nil), "null");
  EXPECT_EQ(Marshal(List<Todo>::Empty()), "[]");

  // Tool parameters given as an array are refused; the reader does not take just any JSON value
  // there.
  EXPECT_FALSE(Unmarshal<ToolSpec>(R"({"parameters":[1]})").has_value());
  auto bad = Unmarshal<Message>(R"({"role":7})");
  ASSERT_FALSE(bad.has_value());
  // The wording is pinned: it names the JSON type found, then the record and member, then the type
  // wanted. Renaming any of these in the reader changes this text.
  EXPECT_EQ(bad.error().message(), "cannot unmarshal number into Message.role of type string");
}

}  // namespace
}  // namespace harness::core
