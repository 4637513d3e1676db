// JSON forms of the agent records: members in declared order with snake_case
// keys, members marked to be left out when empty skipped, a nil List written
// as null and a set one as [...], an absent optional record as null, times
// in RFC 3339 with their own zone offset. Readers accept null for every list
// and ignore unknown members. Marshal writes through kit::Dump (web-safe
// escapes). All functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "harness/core/event.h"
#include "harness/core/instance.h"
#include "harness/core/list.h"
#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/tool.h"
#include "kit/error.h"
#include "kit/json.h"

namespace harness::core {

kit::OrderedJSON ToJSON(const ImageInput& v);
kit::OrderedJSON ToJSON(const ToolCall& v);
kit::OrderedJSON ToJSON(const FunctionOutput& v);
kit::OrderedJSON ToJSON(const Message& v);
kit::OrderedJSON ToJSON(const Usage& v);
kit::OrderedJSON ToJSON(const Todo& v);
kit::OrderedJSON ToJSON(const Question& v);
kit::OrderedJSON ToJSON(const Pause& v);
kit::OrderedJSON ToJSON(const PreviewHint& v);
kit::OrderedJSON ToJSON(const ToolSpec& v);
kit::OrderedJSON ToJSON(const SnapshotTool& v);
kit::OrderedJSON ToJSON(const ToolResult& v);
kit::OrderedJSON ToJSON(const RequestSnapshot& v);
kit::OrderedJSON ToJSON(const SnapshotInstance& v);
kit::OrderedJSON ToJSON(const Snapshot& v);
kit::OrderedJSON ToJSON(const Event& v);

// Reads j into out. Members missing from j leave out's fields as they are;
// null sets a list to nil and an optional record to absent.
kit::Status FromJSON(const kit::JSON& j, ImageInput& out);
kit::Status FromJSON(const kit::JSON& j, ToolCall& out);
kit::Status FromJSON(const kit::JSON& j, FunctionOutput& out);
kit::Status FromJSON(const kit::JSON& j, Message& out);
kit::Status FromJSON(const kit::JSON& j, Usage& out);
kit::Status FromJSON(const kit::JSON& j, Todo& out);
kit::Status FromJSON(const kit::JSON& j, Question& out);
kit::Status FromJSON(const kit::JSON& j, Pause& out);
kit::Status FromJSON(const kit::JSON& j, PreviewHint& out);
kit::Status FromJSON(const kit::JSON& j, ToolSpec& out);
kit::Status FromJSON(const kit::JSON& j, SnapshotTool& out);
kit::Status FromJSON(const kit::JSON& j, ToolResult& out);
kit::Status FromJSON(const kit::JSON& j, RequestSnapshot& out);
kit::Status FromJSON(const kit::JSON& j, SnapshotInstance& out);
kit::Status FromJSON(const kit::JSON& j, Snapshot& out);
kit::Status FromJSON(const kit::JSON& j, Event& out);

// Lists of records: null when nil.
template <typename T>
kit::OrderedJSON ToJSON(const List<T>& list) {
  if (list.IsNil()) return nullptr;
  kit::OrderedJSON arr = kit::OrderedJSON::array();
  for (const auto& v : list) arr.push_back(ToJSON(v));
  return arr;
}

template <typename T>
kit::Status FromJSON(const kit::JSON& j, List<T>& out) {
  if (j.is_null()) {
    out.SetNil();
    return {};
  }
  if (!j.is_array()) return kit::Failf("cannot unmarshal {} into a list", kit::JSONTypeName(j));
  List<T> list = List<T>::Empty();
  for (const auto& e : j) {
    T v;
    if (auto st = FromJSON(e, v); !st) return st;
    list.push_back(std::move(v));
  }
  out = std::move(list);
  return {};
}

// Compact JSON text of a record or a list of records.
template <typename T>
std::string Marshal(const T& v) {
  return kit::Dump(ToJSON(v));
}

// The same text for an event, written without building a JSON value: the
// live socket writes every event, one frame each.
std::string Marshal(const Event& v);

// A record or list of records read from JSON text.
template <typename T>
kit::Result<T> Unmarshal(std::string_view text) {
  auto j = kit::ParseJSON(text);
  if (!j) return kit::Fail(j.error());
  T v;
  if (auto st = FromJSON(*j, v); !st) return kit::Fail(st.error());
  return v;
}

}  // namespace harness::core
