/*
 * Shared helpers that check and clean tool arguments and build the JSON results. Failures come
 * back as values: a missing id, an unreadable time and an exception thrown while dumping JSON each
 * become an error that names the key or tool concerned. Object results pass through wrapObject for
 * a stable key order and then marshalResult for the text.
 */
#include "app/tool/util.h"

#include <algorithm>
#include <exception>

#include "harness/tool/builtin/args.h"
#include "kit/log.h"

namespace app::tool {

namespace {

// One body for both JSON types; an exception from Dump stops here, is logged, and goes to the
// caller as an error.
template <typename J>
kit::Result<harness::core::ToolResult> utilMarshal(std::string_view name, const J& value) {
  harness::core::ToolResult r;
  try {
    r.Output = kit::Dump(value);
  } catch (const std::exception& e) {
    kit::Error cause(e.what());
    kit::Log("marshal {} result: {}", name, cause.message());
    return kit::Fail(kit::Wrap(cause, "marshal {} result", name));
  }
  return r;
}

}  // namespace

kit::Result<harness::core::ToolResult> marshalResult(std::string_view name, const kit::OrderedJSON& value) {
  return utilMarshal(name, value);
}

kit::Result<harness::core::ToolResult> marshalResult(std::string_view name, const kit::JSON& value) {
  return utilMarshal(name, value);
}

std::string formatTime(const kit::Time& t) {
  if (t.IsZero()) return "";
  return kit::FormatStored(t);
}

// Blank text is not an error but yields the zero time, which formatTime turns back into "". An
// offset is normalised: 2024-05-01T10:00:00+08:00 becomes 02:00 UTC.
kit::Result<kit::Time> parseToolTime(std::string_view text, std::string_view name) {
  std::string_view s = kit::TrimSpace(text);
  if (s.empty()) return kit::Time{};
  // One parser reads RFC 3339 with and without a fraction.
  auto t = kit::ParseRFC3339(s);
  if (!t) return kit::Fail(kit::Wrap(t.error(), "invalid {}", name));
  return t->UTC();
}

kit::JSON typeSchema(std::string_view type) { return kit::JSON{{"type", type}}; }


kit::OrderedJSON stringList(const std::vector<std::string>& values) {
  // Starts as an explicit array so that an empty list gives [] and not null.
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const std::string& v : values) out.push_back(v);
  return out;
}

kit::OrderedJSON wrapObject(std::vector<std::pair<std::string, kit::OrderedJSON>> members) {
  // OrderedJSON keeps insertion order, so sorting first fixes the output order whatever order the
  // caller used. Keys should be distinct, since a repeated one overwrites the earlier value.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  kit::OrderedJSON out = kit::OrderedJSON::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// Reports the first blank id in the order given, so callers list them in the order they want them
// asked for.
kit::Status requireIDs(std::initializer_list<IDArg> ids) {
  for (const IDArg& id : ids) {
    if (blank(id.value)) return kit::Failf("{} is required", id.key);
  }
  return {};
}

// Echoes the trimmed ids beside the ok flag: key "id" with value " 7 " gives {"id":"7","ok":true}.
kit::Result<harness::core::ToolResult> okResult(std::string_view name, std::initializer_list<IDArg> ids) {
  std::vector<std::pair<std::string, kit::OrderedJSON>> members{{"ok", true}};
  for (const IDArg& id : ids) members.emplace_back(std::string(id.key), trimmed(id.value));
  return marshalResult(name, wrapObject(std::move(members)));
}

}  // namespace app::tool
