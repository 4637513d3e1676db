// Private to the history package: how an instance becomes a stored row and
// records, how events become records, and how the stored form is read back.
// All functions are pure except for log lines; snapshotHistory takes the
// instance's lock itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/codec.h"
#include "harness/core/session.h"
#include "harness/persist/history.h"
#include "kit/error.h"
#include "kit/log.h"

namespace harness::history {

// The row of an instance and a copy of its messages, taken together.
struct HistorySnapshot {
  persist::HistorySession row;
  std::vector<core::Message> messages;
};

// Checks the instance and copies what is stored of it, under its lock.
kit::Result<HistorySnapshot> snapshotHistory(const core::Session& s);

// The "message" record of one message; refuses an empty id or zero time.
kit::Result<persist::HistoryRecord> recordFromMessage(std::string_view instance_id, const core::Message& m);
// Record ids of tool calls carry the instance: endpoints that number their
// calls ("call_0", ...) repeat call ids across instances, and records are
// written once per id, so a bare call id would drop the later instance's.
std::string ToolRecordID(std::string_view instance_id, std::string_view call_id);

// The "tool" record ("tool:<instance id>:<call id>") of a tool message.
kit::Result<persist::HistoryRecord> recordFromToolMessage(std::string_view instance_id, const core::Message& m);

// The messages of the "message" records, in the given order.
core::List<core::Message> messagesFrom(const std::vector<persist::HistoryRecord>& records);
// The message of one "message" record, taking its texts instead of copying
// them.
core::Message messageFrom(persist::HistoryRecord&& record);
// A new instance from its row and its records.
kit::Result<std::shared_ptr<core::Session>> sessionFrom(const std::vector<persist::HistoryRecord>& records,
                                                        const persist::HistorySession& row);
// A new instance from its row and the messages of its records.
kit::Result<std::shared_ptr<core::Session>> sessionFrom(core::List<core::Message> messages,
                                                        const persist::HistorySession& row);

// The record an event makes, if any. now fills a zero event time.
kit::Result<std::optional<persist::HistoryRecord>> recordFromEvent(const core::Event& ev, const kit::Time& now);

// A list as its JSON array; a nil list is written as "[]".
template <typename T>
kit::Result<std::string> marshalSlice(const core::List<T>& list) {
  try {
    return core::Marshal(list.IsNil() ? core::List<T>::Empty() : list);
  } catch (const std::exception& e) {
    kit::Error err = kit::Wrap(kit::Error(e.what()), "marshal session json");
    kit::LogLine(err.message());
    return kit::Fail(err);
  }
}

// A JSON array back into a list; null reads as an empty list.
template <typename T>
kit::Result<core::List<T>> unmarshalSlice(std::string_view text) {
  if (text.empty()) return kit::Fail("json is required");
  auto list = core::Unmarshal<core::List<T>>(text);
  if (!list) {
    kit::Error err = kit::Wrap(list.error(), "unmarshal session json");
    kit::LogLine(err.message());
    return kit::Fail(err);
  }
  if (list->IsNil()) return core::List<T>::Empty();
  return std::move(*list);
}

}  // namespace harness::history
