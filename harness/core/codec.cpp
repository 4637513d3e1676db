/*
 * Turns the harness records into JSON and back, driven by one table of members per record.
 * Fields<T> lists the keys and member pointers; Enc walks it to build a JSON value, WritePolicy
 * walks it to write text directly, and RecordPolicy walks it to read. A member added to a table is
 * therefore written and read without further code, provided its type is one the three walkers
 * know. Session has its own pair of methods on top, which take the lock for writing and, for
 * reading, decode into a fresh record before replacing the fields.
 */
#include "harness/core/codec.h"

#include <optional>
#include <tuple>
#include <type_traits>

#include "harness/core/session.h"
#include "kit/jsondecode.h"
#include "kit/jsonencode.h"
#include "kit/mutex.h"

namespace harness::core {

// The stored form is the one place outside Session that reaches its
// lifecycle: the status is written as its text and read back as it is.
class SessionCodec {
 public:
  // Access is checked where the member's name is used, which is here. The resulting pointer can
  // then be used freely, so Fields<Session> treats the private life_ like any other field.
  static constexpr Lifecycle Session::*kLife = &Session::life_;
};

namespace {

// One JSON member of a record: its key, the field, and whether it is left out
// when empty.
template <typename S, typename M>
struct Field {
  // Only a view, so it must point to text that lives for the whole program; the tables pass string
  // literals.
  std::string_view key;
  M S::*ptr;
  // Matters for writing alone. Reading looks up each key in the same way whether or not it may be
  // left out.
  bool omit;
};

// The key is written even when the value is empty: an empty string as "", a nil list or an unset
// optional as null.
template <typename S, typename M>
constexpr Field<S, M> Keep(std::string_view key, M S::*ptr) {
  return {key, ptr, false};
}
// The key is left out when IsEmpty holds for the value. A reader then cannot tell an empty value
// from one that was never set.
template <typename S, typename M>
constexpr Field<S, M> Omit(std::string_view key, M S::*ptr) {
  return {key, ptr, true};
}

// The member list of each record, in JSON order. Fields not listed are never
// serialised.
template <typename T>
struct Fields;

template <>
struct Fields<ImageInput> {
  // The name appears in decoding errors, joined with the key: a wrong type for url is reported at
  // "ImageInput.url".
  static constexpr std::string_view name = "ImageInput";
  static constexpr auto value = std::make_tuple(Omit("name", &ImageInput::Name),
                                                Omit("mime", &ImageInput::MIME),
                                                Omit("url", &ImageInput::URL));
};

template <>
struct Fields<ToolCall> {
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto value =
      std::make_tuple(Keep("id", &ToolCall::ID), Keep("call_id", &ToolCall::CallID),
                      Keep("name", &ToolCall::Name), Keep("arguments", &ToolCall::Arguments));
};

// Only a true is_error is written; a successful output has no such key.
template <>
struct Fields<FunctionOutput> {
  static constexpr std::string_view name = "FunctionOutput";
  static constexpr auto value = std::make_tuple(
      Keep("call_id", &FunctionOutput::CallID), Keep("name", &FunctionOutput::Name),
      Keep("output", &FunctionOutput::Output), Omit("is_error", &FunctionOutput::IsError));
};

// An ordinary text message shows id, role, content and time, with content present even when it is
// "".
template <>
struct Fields<Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto value = std::make_tuple(
      Keep("id", &Message::ID), Keep("role", &Message::Role), Keep("content", &Message::Content),
      Omit("reasoning_content", &Message::ReasoningContent), Omit("images", &Message::Images),
      Omit("tool_call", &Message::ToolCall), Omit("tool_result", &Message::ToolResult),
      Keep("time", &Message::Time));
};

// Counts of zero are written for the first three, but a zero cached_tokens is left out.
template <>
struct Fields<Usage> {
  static constexpr std::string_view name = "Usage";
  static constexpr auto value = std::make_tuple(
      Keep("input_tokens", &Usage::InputTokens), Keep("output_tokens", &Usage::OutputTokens),
      Keep("total_tokens", &Usage::TotalTokens), Omit("cached_tokens", &Usage::CachedTokens));
};

template <>
struct Fields<Todo> {
  static constexpr std::string_view name = "Todo";
  static constexpr auto value = std::make_tuple(Keep("id", &Todo::ID), Keep("content", &Todo::Content),
                                                Keep("status", &Todo::Status));
};

template <>
struct Fields<Question> {
  static constexpr std::string_view name = "Question";
  static constexpr auto value =
      std::make_tuple(Keep("id", &Question::ID), Keep("prompt", &Question::Prompt),
                      Omit("options", &Question::Options), Keep("allow_other", &Question::AllowOther),
                      Keep("multiple", &Question::Multiple));
};

template <>
struct Fields<Pause> {
  static constexpr std::string_view name = "Pause";
  static constexpr auto value = std::make_tuple(
      Keep("kind", &Pause::Kind), Keep("call_id", &Pause::CallID), Keep("name", &Pause::Name),
      Keep("arguments", &Pause::Arguments), Omit("questions", &Pause::Questions),
      Omit("title", &Pause::Title), Omit("message", &Pause::Message), Omit("grant", &Pause::Grant));
};

template <>
struct Fields<PreviewHint> {
  static constexpr std::string_view name = "PreviewHint";
  static constexpr auto value =
      std::make_tuple(Keep("path", &PreviewHint::Path), Omit("abs", &PreviewHint::Abs));
};

template <>
struct Fields<ToolSpec> {
  static constexpr std::string_view name = "ToolSpec";
  static constexpr auto value = std::make_tuple(
      Keep("name", &ToolSpec::Name), Keep("description", &ToolSpec::Description),
      Keep("parameters", &ToolSpec::Parameters), Keep("permission", &ToolSpec::Permission),
      Keep("parallel", &ToolSpec::Parallel), Omit("type", &ToolSpec::Type));
};

// Starts with the six members of ToolSpec in the same order, then adds three of its own, each left
// out when empty.
template <>
struct Fields<SnapshotTool> {
  static constexpr std::string_view name = "SnapshotTool";
  static constexpr auto value = std::make_tuple(
      Keep("name", &SnapshotTool::Name), Keep("description", &SnapshotTool::Description),
      Keep("parameters", &SnapshotTool::Parameters), Keep("permission", &SnapshotTool::Permission),
      Keep("parallel", &SnapshotTool::Parallel), Omit("type", &SnapshotTool::Type),
      Omit("source", &SnapshotTool::Source), Omit("group", &SnapshotTool::Group),
      Omit("scope", &SnapshotTool::Scope));
};

template <>
struct Fields<ToolResult> {
  static constexpr std::string_view name = "ToolResult";
  static constexpr auto value = std::make_tuple(
      Keep("output", &ToolResult::Output), Keep("is_error", &ToolResult::IsError),
      Omit("pause", &ToolResult::Pause), Omit("todos", &ToolResult::Todos),
      Omit("preview", &ToolResult::Preview));
};

// Of all the members only user_images can be missing, so the rest show up even when the request
// left them empty.
template <>
struct Fields<RequestSnapshot> {
  static constexpr std::string_view name = "RequestSnapshot";
  static constexpr auto value = std::make_tuple(
      Keep("model_id", &RequestSnapshot::ModelID), Keep("model", &RequestSnapshot::Model),
      Keep("base_url", &RequestSnapshot::BaseURL), Keep("chat_mode", &RequestSnapshot::ChatMode),
      Keep("extra_body", &RequestSnapshot::ExtraBody),
      Keep("instructions", &RequestSnapshot::Instructions),
      Keep("previous_response_id", &RequestSnapshot::PreviousResponseID),
      Keep("user_text", &RequestSnapshot::UserText), Omit("user_images", &RequestSnapshot::UserImages),
      Keep("tool_outputs", &RequestSnapshot::ToolOutputs), Keep("tools", &RequestSnapshot::Tools),
      Keep("messages", &RequestSnapshot::Messages));
};

// label and parent_id are left out when empty here, while the stored Session writes them always,
// so the two tables are not interchangeable.
template <>
struct Fields<SnapshotInstance> {
  static constexpr std::string_view name = "SnapshotInstance";
  static constexpr auto value = std::make_tuple(
      Keep("id", &SnapshotInstance::ID), Keep("status", &SnapshotInstance::Status),
      Keep("workspace", &SnapshotInstance::Workspace), Keep("model_id", &SnapshotInstance::ModelID),
      Keep("model", &SnapshotInstance::Model), Keep("title", &SnapshotInstance::Title),
      Keep("role", &SnapshotInstance::Role), Omit("label", &SnapshotInstance::Label),
      Omit("parent_id", &SnapshotInstance::ParentID), Omit("progress", &SnapshotInstance::Progress),
      Keep("color", &SnapshotInstance::Color), Keep("category_id", &SnapshotInstance::CategoryID),
      Keep("created_at", &SnapshotInstance::CreatedAt), Keep("updated_at", &SnapshotInstance::UpdatedAt));
};

template <>
struct Fields<Snapshot> {
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto value =
      std::make_tuple(Keep("instance", &Snapshot::Instance), Keep("messages", &Snapshot::Messages),
                      Keep("todos", &Snapshot::Todos), Keep("pending", &Snapshot::Pending));
};

// type, instance_id and time are always written. The others are marked to be left out when empty:
// an event with no text has no "text" key at all.
template <>
struct Fields<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto value = std::make_tuple(
      Keep("type", &Event::Type), Keep("instance_id", &Event::InstanceID), Keep("time", &Event::Time),
      Omit("status", &Event::Status), Omit("text", &Event::Text), Omit("message", &Event::Message),
      Omit("tool_call", &Event::ToolCall), Omit("tool_result", &Event::ToolResult),
      Omit("pause", &Event::Pause), Omit("todos", &Event::Todos), Omit("error", &Event::Error),
      Omit("step", &Event::Step), Omit("usage", &Event::Usage), Omit("snapshot", &Event::Snapshot),
      Omit("model", &Event::Model), Omit("duration_ms", &Event::DurationMs),
      Omit("stop_reason", &Event::StopReason), Omit("is_error", &Event::IsError),
      Omit("preview", &Event::Preview));
};

// The stored form of a Session (its lock is not carried).
template <>
struct Fields<Session> {
  static constexpr std::string_view name = "Session";
  // progress and model_messages are the two members that may be missing from the stored text, and
  // Session::UnmarshalJSON handles their absence specially. Changing either to Keep, or another
  // member to Omit, changes what loading does with it.
  static constexpr auto value = std::make_tuple(
      Keep("id", &Session::ID), Keep("status", SessionCodec::kLife), Keep("workspace", &Session::Workspace),
      Keep("model_id", &Session::ModelID), Keep("model", &Session::Model), Keep("title", &Session::Title),
      Keep("created_at", &Session::CreatedAt), Keep("updated_at", &Session::UpdatedAt),
      Keep("parent_id", &Session::ParentID), Keep("depth", &Session::Depth), Keep("role", &Session::Role),
      Keep("label", &Session::Label), Keep("previous_response_id", &Session::PreviousResponseID),
      Omit("progress", &Session::Progress), Keep("color", &Session::Color),
      Keep("category_id", &Session::CategoryID), Keep("messages", &Session::Messages),
      Keep("todos", &Session::Todos), Keep("pending", &Session::Pending),
      Keep("partial_outputs", &Session::PartialOutputs), Keep("step", &Session::Step),
      Keep("extra_steps", &Session::ExtraSteps), Keep("last_input_tokens", &Session::LastInputTokens),
      Omit("model_messages", &Session::ModelMessages));
};

using kit::jsondecode::IsOptional;

// Matches List itself and nothing that wraps it, which is why MessageList needs a branch of its
// own in the functions below.
template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<List<T>> : std::true_type {};

// Fields is declared without a general definition, so this holds only for types with a table. The
// static_asserts below use it to turn a member of an unknown type into a compile error.
template <typename T>
concept Record = requires { Fields<T>::value; };

// Decides, by the type of the field, whether an Omit member is skipped. Both writers use it, so
// their output agrees on which keys appear.
template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    // Only an unset optional is empty. One that holds false, 0 or "" counts as set and is written.
    return !v.has_value();
  } else if constexpr (IsList<T>::value) {
    // A nil list and a list with no elements both count as empty, so an Omit member loses the
    // difference between them.
    return v.empty();
  } else if constexpr (std::is_same_v<T, kit::JSONValue>) {
    // Null and {} are empty for a dynamic value, but [] and "" are not.
    return v.Get().is_null() || (v.Get().is_object() && v.Get().empty());
  } else {
    return false;  // times and nested records are never left out
  }
}

// Picks the branch at compile time and calls itself for what an optional, list or record holds.
// Only the exact types named are accepted: an int member, unlike int64_t, would reach the
// static_assert at the end.
template <typename T>
kit::OrderedJSON Enc(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, int64_t>) {
    return v;
  } else if constexpr (std::is_same_v<T, kit::Time>) {
    return kit::FormatRFC3339Nano(v);
  } else if constexpr (std::is_same_v<T, Lifecycle>) {
    return v.Status();
  } else if constexpr (std::is_same_v<T, kit::JSONValue>) {
    return kit::OrderedJSON(v.Get());
  } else if constexpr (IsOptional<T>::value) {
    // Reached for Keep members, since an unset Omit member is skipped before its value is encoded.
    if (!v) return nullptr;
    return Enc(*v);
  } else if constexpr (IsList<T>::value) {
    // Keeps nil apart from empty: a nil list becomes null, a list with no elements becomes [].
    if (v.IsNil()) return nullptr;
    kit::OrderedJSON arr = kit::OrderedJSON::array();
    for (const auto& e : v) arr.push_back(Enc(e));
    return arr;
  } else if constexpr (std::is_same_v<T, MessageList>) {
    return Enc(v.list());
  } else {
    static_assert(Record<T>);
    kit::OrderedJSON obj = kit::OrderedJSON::object();
    // std::apply spreads the table into arguments and the comma fold visits them from left to
    // right, so the keys come out in table order.
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            // The type of the field, carried by the member pointer, chooses the branches of
            // IsEmpty and Enc for this member.
            const auto& value = v.*(field.ptr);
            if (field.omit && IsEmpty(value)) return;
            obj[std::string(field.key)] = Enc(value);
          };
          (one(f), ...);
        },
        Fields<T>::value);
    return obj;
  }
}

// Appends the text kit::Dump(Enc(v)) gives, without building the value
// first: the live socket writes every event this way.
struct WritePolicy {
  // Strings, numbers, booleans, optionals and lists have no branch here, so kit::jsonencode must
  // deal with them before it turns to this policy. Each branch has to match the one in Enc for the
  // same type, or the two forms of a record would differ.
  template <typename T>
  static void Write(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, kit::Time>) {
      kit::AppendJSONString(out, kit::FormatRFC3339Nano(v));
    } else if constexpr (std::is_same_v<T, Lifecycle>) {
      kit::AppendJSONString(out, v.Status());
    } else if constexpr (std::is_same_v<T, kit::JSONValue>) {
      // A dynamic value has no table to walk, so it does go through Enc and Dump, as a piece of
      // text added to the rest.
      out += kit::Dump(Enc(v));
    } else if constexpr (std::is_same_v<T, MessageList>) {
      kit::jsonencode::Write<WritePolicy>(out, v.list());
    } else {
      static_assert(Record<T>);
      // The function passed last answers whether to skip a member. It repeats the test in Enc, and
      // the two must stay the same.
      kit::jsonencode::WriteMembers<WritePolicy>(
          out, v, Fields<T>::value, [](const auto& field, const auto& value) { return field.omit && IsEmpty(value); });
    }
  }
};

// Names the JSON type of j and not its value, so the contents of a record do not end up in the
// error text.
kit::Error TypeError(const kit::JSON& j, std::string_view where, std::string_view want) {
  return kit::Errorf("cannot unmarshal {} into {} of type {}", kit::JSONTypeName(j), where, want);
}

// How the records read: "cannot unmarshal <json type> into <Record.member>
// of type <type>", list elements named as their list, integral floats (1e3,
// 2.0) as integers, dynamic members (schemas, extra bodies) an object or
// null, and times and nested records read here.
struct RecordPolicy {
  static kit::Error Mismatch(const kit::JSON& j, std::string_view where, std::string_view want) {
    return TypeError(j, where, want);
  }
  // The index is dropped: a wrong third element of a message's images is reported at
  // "Message.images", without saying which one.
  static std::string_view Element(std::string_view where, size_t) { return where; }
  static std::string_view Entry(std::string_view where, std::string_view) { return where; }
  static constexpr std::string_view kListName = "list";
  static constexpr bool kIntegralFloats = true;
  static constexpr bool kObjectsOnly = true;
  // Declared here and defined after Dec, because the two call each other for nested values.
  template <typename T>
  static kit::Status Decode(const kit::JSON& j, T& out, std::string_view where);
};

// Reads j into out. null leaves plain values as they are and clears lists and
// optional records; members missing from an object leave their fields as
// they are.
template <typename T>
kit::Status Dec(const kit::JSON& j, T& out, std::string_view where) {
  return kit::DecodeJSON<RecordPolicy>(j, out, where);
}

// Handles times, the lifecycle and records, and calls Dec again for each member of a record. A
// record that fails midway keeps the members already read, so a caller that needs all or nothing
// must decode into a separate object.
template <typename T>
kit::Status RecordPolicy::Decode(const kit::JSON& j, T& out, std::string_view where) {
  if constexpr (std::is_same_v<T, kit::Time>) {
    if (!j.is_string()) return kit::Fail(TypeError(j, where, "time"));
    auto t = kit::ParseRFC3339(j.get_ref<const std::string&>());
    // The parser does not know which member it was given, so the place is added to its error. out
    // is set only after a successful parse.
    if (!t) return kit::Fail(kit::Wrap(t.error(), "{}", where));
    out = *t;
    return {};
  } else if constexpr (std::is_same_v<T, Lifecycle>) {
    // Starts from the present status, so that a null, which leaves a plain string as it is,
    // restores the status it already had.
    std::string status = out.Status();
    if (auto st = Dec(j, status, where); !st) return st;
    out.Restore(std::move(status));
    return {};
  } else {
    // A new record type needs a Fields table before it compiles here.
    static_assert(Record<T>);
    if (!j.is_object()) return kit::Fail(TypeError(j, where, Fields<T>::name));
    kit::Status st;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            // A fold cannot be left early, so after the first error each remaining member returns
            // at once and that error is the one reported. With two wrong members it is the one
            // earlier in the table, whatever their order in the text.
            if (!st) return;
            // The lookup goes from the table to the object, so keys in the text that the table
            // does not list are ignored without an error.
            auto it = j.find(field.key);
            if (it == j.end()) return;
            // The place is built from the innermost record, not from the full path: a wrong url
            // inside a message's images is reported at "ImageInput.url".
            std::string at = std::string(Fields<T>::name) + "." + std::string(field.key);
            st = Dec(*it, out.*(field.ptr), at);
          };
          (one(f), ...);
        },
        Fields<T>::value);
    return st;
  }
}

// Uses the record's name as the starting place, so a top-level value of the wrong type reads "into
// ToolCall of type ToolCall".
template <typename T>
kit::Status DecRecord(const kit::JSON& j, T& out) {
  return Dec(j, out, Fields<T>::name);
}

}  // namespace

// These overloads are the way in for other files, since Enc is local to this one. Session has
// none, because encoding it needs its lock; see Session::MarshalJSON.
kit::OrderedJSON ToJSON(const ImageInput& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const ToolCall& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const FunctionOutput& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const Message& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const Usage& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const Todo& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const Question& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const Pause& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const PreviewHint& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const ToolSpec& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const SnapshotTool& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const ToolResult& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const RequestSnapshot& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const SnapshotInstance& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const Snapshot& v) { return Enc(v); }
kit::OrderedJSON ToJSON(const Event& v) { return Enc(v); }

// Gives the same text as dumping ToJSON(v), without the value in between.
std::string Marshal(const Event& v) {
  std::string out;
  // A first guess at the length: 96 for keys and short values, plus the id and the text. A longer
  // event only makes the string grow; nothing is cut off.
  out.reserve(96 + v.InstanceID.size() + v.Text.size());
  kit::jsonencode::Write<WritePolicy>(out, v);
  return out;
}

// Members missing from j keep what out held before, so pass a fresh record unless merging is
// wanted. After an error, out may be partly filled.
kit::Status FromJSON(const kit::JSON& j, ImageInput& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, ToolCall& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, FunctionOutput& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, Message& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, Usage& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, Todo& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, Question& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, Pause& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, PreviewHint& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, ToolSpec& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, SnapshotTool& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, ToolResult& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, RequestSnapshot& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, SnapshotInstance& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, Snapshot& out) { return DecRecord(j, out); }
kit::Status FromJSON(const kit::JSON& j, Event& out) { return DecRecord(j, out); }

// The lock is held until the text is complete, so code that changes the session under mu_ cannot
// alter one field between the reading of two others.
kit::Result<std::string> Session::MarshalJSON() const {
  kit::MutexLock lk(mu_);
  return kit::Dump(Enc(*this));
}

// Replaces the stored fields of this session with those in data. It takes no lock itself, so
// nothing else may use the session while it runs.
kit::Status Session::UnmarshalJSON(std::string_view data) {
  auto j = kit::ParseJSON(data);
  if (!j) return kit::Fail(j.error());
  // Anything but an object, such as an array or null, ends here before a field is touched.
  if (!j->is_object()) return kit::Fail(TypeError(*j, "Session", "Session"));
  // Decode into a fresh record first, so that a failure leaves this instance
  // unchanged and every stored field not in the text becomes empty.
  Session w;
  if (auto st = Dec(*j, w, "Session"); !st) return st;
  // Tests for the key, not the value. "progress": "" counts as present and clears the field, while
  // a text without the key leaves the present Progress alone. As the writer leaves out an empty
  // progress, loading such a text does not clear it either.
  const bool has_progress = j->contains("progress");
  const bool has_model_messages = j->contains("model_messages");
  // Both values are taken aside now because the loop below overwrites every member in the table,
  // these two included.
  std::string progress = std::move(Progress);
  List<Message> model_messages = std::move(ModelMessages);
  // Moves the members one by one through the same table that read them, life_ included. What the
  // table does not list, such as the lock, stays with this object, which assigning the whole
  // Session would not allow for.
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) { this->*(field.ptr) = std::move(w.*(field.ptr)); };
        (one(f), ...);
      },
      Fields<Session>::value);
  // Without the key, w held just the default value, so the one set aside goes back in its place.
  if (!has_progress) Progress = std::move(progress);
  if (!has_model_messages) ModelMessages = std::move(model_messages);
  // Fills in a role for a text that has none, and must come after the loop because it looks at the
  // new ParentID. With an empty parent_id the role becomes kRoleMain, with "p1" it becomes
  // kRoleSub; a role given in the text is kept.
  if (Role.empty()) Role = ParentID.empty() ? kRoleMain : kRoleSub;
  return {};
}

}  // namespace harness::core
