// What the workspace agent tools share: argument decoding, result encoding,
// the two time forms, parameter schemas, and the family tool that runs a
// declaration over its family's service, on the one tool frame
// (harness/tool/builtin/frame.h). A tool holds its family's service interface
// and nothing else; the helpers are pure. Tools keep no state and may be
// called from several agent instances at once.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/core/tool.h"
#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::tool {

using harness::tool::builtin::ArgFields;

// The arguments of a tool that takes none: any object is accepted and its
// keys are ignored.
struct NoArgs {
  void Fields(ArgFields&) {}
};

// The argument rules of the workspace tools: a text of zero length reads as
// "{}", white space alone fails, nothing may follow the value, integers
// refuse fractions, keys match ignoring letter case, and std::optional
// members tell absent or null from present (an empty list is present).
inline constexpr harness::tool::builtin::ArgsOptions kWorkspaceArgs{.empty_is_object = true,
                                                                    .note_truncation = false};

template <harness::tool::builtin::ArgRecord T>
kit::Status decodeArgs(std::string_view raw, T& rec) {
  return harness::tool::builtin::decodeArgs(raw, rec, kWorkspaceArgs);
}

// The result of a tool: the compact JSON text of value (records keep their
// key order, maps come out in byte order; "<", ">" and "&" escaped). A value
// that cannot be written fails with "marshal <name> result: <cause>".
kit::Result<harness::core::ToolResult> marshalResult(std::string_view name, const kit::OrderedJSON& value);
kit::Result<harness::core::ToolResult> marshalResult(std::string_view name, const kit::JSON& value);

// "" for the zero time; else UTC RFC 3339 with up to nine fraction digits,
// trailing zeros dropped, ending in "Z".
std::string formatTime(const kit::Time& t);

// The trimmed text as RFC 3339 (with or without fraction, "Z" or an
// offset), in UTC; the zero time for an empty text. A bad text fails with
// "invalid <name>: <cause>".
kit::Result<kit::Time> parseToolTime(std::string_view text, std::string_view name);

// True when s is empty after trimming white space.
inline bool blank(std::string_view s) { return kit::TrimSpace(s).empty(); }
inline std::string trimmed(std::string_view s) { return std::string(kit::TrimSpace(s)); }

// One parameter of a schema, as every tool declares it.
using Param = harness::tool::builtin::SchemaProperty;

// {"type":"string"} and the like, for the items of an array parameter.
kit::JSON typeSchema(std::string_view type);
// The one schema builder in the workspace tools' form: "required" only when
// it is not empty.
inline kit::JSON objectSchema(const std::vector<Param>& params, const std::vector<std::string>& required = {}) {
  return harness::tool::builtin::ObjectSchema(params, required, harness::tool::builtin::EmptyRequired::kLeftOut);
}

// A list view: the views of records, [] when there are none.
template <typename T, typename F>
kit::OrderedJSON viewList(const std::vector<T>& records, F&& view) {
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const T& r : records) out.push_back(view(r));
  return out;
}
kit::OrderedJSON stringList(const std::vector<std::string>& values);

// An object that a tool wraps around its views: a map, so its members come
// out in byte order of their keys, while the views inside keep theirs.
kit::OrderedJSON wrapObject(std::vector<std::pair<std::string, kit::OrderedJSON>> members);

// One id argument of a tool: its JSON key and the value the model gave.
struct IDArg {
  std::string_view key;
  std::string_view value;
};

// "<key> is required" for the first id, in the order given, that is blank.
kit::Status requireIDs(std::initializer_list<IDArg> ids);

// The answer of a tool that removed something: {"ok":true} with the
// trimmed ids, wrapped as wrapObject does.
kit::Result<harness::core::ToolResult> okResult(std::string_view name, std::initializer_list<IDArg> ids);

// The view of what an operation gave, or the operation's failure.
template <typename R, typename View>
kit::Result<harness::core::ToolResult> viewResult(std::string_view name, const kit::Result<R>& r, View&& view) {
  if (!r) return kit::Fail(r.error());
  return marshalResult(name, view(*r));
}

// {"items":[...]}: the views of what a list operation gave, or its failure.
template <typename T, typename View>
kit::Result<harness::core::ToolResult> itemsResult(std::string_view name, const kit::Result<std::vector<T>>& r,
                                                   View&& view) {
  if (!r) return kit::Fail(r.error());
  return marshalResult(name, wrapObject({{"items", viewList(*r, view)}}));
}

// Whether an update tool was given at least one of its optional fields.
template <typename... T>
bool anyGiven(const std::optional<T>&... given) {
  return (given.has_value() || ...);
}

// An update tool's field: the given value over the current one.
template <typename T>
void overlay(T& current, const std::optional<T>& given) {
  if (given) current = *given;
}

using harness::tool::builtin::FamilyTool;
using harness::tool::builtin::FamilyTools;

}  // namespace app::tool
