/*
 * Offers a tool of a remote MCP server as a local tool and turns what the server answers into JSON
 * text of bounded length. NewBridge builds the spec from the remote description, with a name made
 * by functionName; the resulting Bridge finds its client through the catalog on each Execute,
 * calls the remote tool and hands the content to renderResult. There each item is first reduced to
 * an ordered form, and the array is dumped whole if it fits. Otherwise FitItems shortens or
 * replaces items, so that the output still parses as JSON.
 */
#include "harness/tool/mcp/bridge.h"

#include <utf8proc.h>

#include "harness/tool/mcp/catalog.h"
#include "harness/tool/runner.h"
#include "internal/mcpclient/client.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::tool::mcp {

namespace {

// Letters of any script and decimal digits stay, as do '_' and '-'. Combining marks, spaces and
// punctuation do not: 'é' as one code point is kept, '.' is not.
bool BridgeKeeps(int32_t cp) {
  if (cp == '_' || cp == '-') return true;
  if (cp < 0) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// The members of a content item in the protocol's order, "type" first; the
// item's metadata is left out, unknown members of unknown kinds are kept.
kit::OrderedJSON BridgeItem(const kit::JSON& item) {
  if (!item.is_object()) return kit::OrderedJSON(item);
  kit::OrderedJSON out = kit::OrderedJSON::object();
  std::string type = item.value("type", "");
  auto copy = [&](std::string_view key) {
    if (auto it = item.find(key); it != item.end()) out[std::string(key)] = kit::OrderedJSON(*it);
  };
  copy("type");
  if (type == "text") {
    copy("text");
  } else if (type == "image" || type == "audio") {
    copy("data");
    copy("mimeType");
  } else if (type == "resource") {
    if (auto r = item.find("resource"); r != item.end() && r->is_object()) {
      kit::OrderedJSON res = kit::OrderedJSON::object();
      for (const char* key : {"uri", "mimeType", "text", "blob"}) {
        if (auto it = r->find(key); it != r->end()) res[key] = kit::OrderedJSON(*it);
      }
      // The four known members went in first to fix their order; this pass appends the rest and
      // leaves out the resource's own metadata.
      for (auto it = r->begin(); it != r->end(); ++it) {
        if (!res.contains(it.key()) && it.key() != "_meta") res[it.key()] = kit::OrderedJSON(*it);
      }
      out["resource"] = std::move(res);
    } else {
      copy("resource");
    }
  } else if (type == "resource_link") {
    for (const char* key : {"uri", "name", "title", "description", "mimeType", "size"}) copy(key);
  } else {
    // Annotations are passed over here so that the copy after the branches puts them last, as for
    // the known kinds.
    for (auto it = item.begin(); it != item.end(); ++it) {
      if (it.key() != "annotations" && it.key() != "_meta" && !out.contains(it.key())) {
        out[it.key()] = kit::OrderedJSON(*it);
      }
    }
  }
  copy("annotations");
  return out;
}

// The bytes that base64 text stands for.
size_t DecodedSize(std::string_view b64) {
  // Works from the length alone, without decoding. "QUI=" has one pad character, so 3 * 3 / 4
  // gives 2 bytes; "QQ==" gives 1 and empty text gives 0.
  size_t pad = 0;
  while (pad < 2 && pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  return (b64.size() - pad) * 3 / 4;
}

// A missing key, a value that is not a string and an obj that is not an object all give empty
// text, so callers need no checks of their own.
std::string StringAt(const kit::OrderedJSON& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// What stands for an item left out of a result: a text naming its kind,
// its media type and the size of its data.
kit::OrderedJSON BridgeNote(const kit::OrderedJSON& item) {
  // An image of type image/png with data "QUI=" becomes "[image left out: image/png, 2 bytes]".
  // Sizes are bytes of content, not code points; for kinds without a known payload it is the size
  // of the dumped item.
  std::string type = StringAt(item, "type");
  std::string mime = StringAt(item, "mimeType");
  size_t bytes = 0;
  if (type == "image" || type == "audio") {
    bytes = DecodedSize(StringAt(item, "data"));
  } else if (type == "text") {
    bytes = StringAt(item, "text").size();
  } else if (auto r = item.is_object() ? item.find("resource") : item.end(); type == "resource" && r != item.end()) {
    mime = StringAt(*r, "mimeType");
    bytes = r->contains("blob") ? DecodedSize(StringAt(*r, "blob")) : StringAt(*r, "text").size();
  } else {
    bytes = kit::Dump(item).size();
  }
  std::string text = "[" + (type.empty() ? std::string("item") : type) + " left out: ";
  if (!mime.empty()) text += mime + ", ";
  text += std::to_string(bytes) + " bytes]";
  return kit::OrderedJSON{{"type", "text"}, {"text", std::move(text)}};
}

// The text item cut to the longest start of its text that, marked, dumps
// to at most room code points; nothing when not even one code point fits.
std::optional<std::string> CutTextItem(const kit::OrderedJSON& item, size_t room) {
  if (StringAt(item, "type") != "text") return std::nullopt;
  const std::string text = StringAt(item, "text");
  // Fit is measured on the dumped item, not on the text, because escapes, the mark and the other
  // members take room too.
  auto dumped = [&](size_t runes) {
    kit::OrderedJSON cut = item;
    cut["text"] = std::string(kit::CutRunes(text, runes)) + tool::kTruncatedMark;
    return kit::Dump(cut);
  };
  size_t lo = 0, hi = kit::RuneCount(text);
  while (lo < hi) {
    // Rounds up so that the search ends: with lo 3 and hi 4, mid is 4, and either outcome closes
    // the gap. Rounding down would give 3 and leave lo unchanged for ever.
    size_t mid = lo + (hi - lo + 1) / 2;
    if (kit::RuneCount(dumped(mid)) <= room) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // Zero is the one length the search does not try, so it means that nothing fitted; the caller
  // then falls back to a note.
  if (lo == 0) return std::nullopt;
  return dumped(lo);
}

// The items as one array of at most kMaxOutputRunes code points that is
// still JSON, for a result the runner would otherwise cut in the middle of
// an item: items stay in order while they fit; a text that does not fit
// keeps what does, any other item becomes a note of its kind and size; when
// not even a note fits, one note counts the items left.
std::string FitItems(const kit::OrderedJSON& items) {
  // Room kept for the count of the items left and the closing bracket.
  constexpr size_t kReserve = 64;
  const size_t budget = tool::kMaxOutputRunes - kReserve;
  std::string out = "[";
  size_t used = 1;
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t sep = kept > 0 ? 1 : 0;
    // The sizes are unsigned, so a plain subtraction would wrap to a huge room once used reaches
    // budget.
    const size_t room = budget > used + sep ? budget - used - sep : 0;
    std::string piece = kit::Dump(items[i]);
    if (kit::RuneCount(piece) > room) {
      if (auto cut = CutTextItem(items[i], room)) {
        piece = std::move(*cut);
      } else {
        piece = kit::Dump(BridgeNote(items[i]));
      }
    }
    // Measured again because a note can be too long as well. The count includes the current item:
    // stopping at index 7 of 10 reports 3. This last note is not measured; the reserve pays for
    // it.
    if (kit::RuneCount(piece) > room) {
      kit::OrderedJSON rest = {{"type", "text"}, {"text", "[" + std::to_string(items.size() - i) + " more items left out]"}};
      if (sep) out += ',';
      out += kit::Dump(rest);
      break;
    }
    if (sep) out += ',';
    out += piece;
    used += sep + kit::RuneCount(piece);
    ++kept;
  }
  out += ']';
  return out;
}

// Holds the server and tool names as given, since the sanitized name in the spec cannot be turned
// back into them. The weak pointer keeps a tool from prolonging the catalog's life.
class Bridge : public core::Tool {
 public:
  Bridge(std::weak_ptr<Catalog> catalog, std::string server, std::string remote, core::ToolSpec spec)
      : catalog_(std::move(catalog)), server_(std::move(server)), remote_(std::move(remote)), spec_(std::move(spec)) {}

  core::ToolSpec Spec() const override { return spec_; }

  // Failures take two ways out: no client or a failed call becomes a result marked as an error,
  // with the message as output, while bad arguments and a failed rendering return a failed Result.
  // The client comes first, so its error hides one in the arguments.
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    // Held until Execute returns, so the catalog outlives the call even if its other owners let
    // go.
    auto catalog = catalog_.lock();
    auto client = catalog ? catalog->clientFor(ctx, server_) : kit::Result<std::shared_ptr<internal::mcpclient::Client>>(
                                                              kit::Fail(kit::Errorf("mcp server {} is not loaded", server_)));
    if (!client) {
      std::string text = fmt::format("mcp {}/{} client: {}", server_, remote_, client.error().message());
      kit::LogLine(text);
      return core::ToolResult{.Output = text, .IsError = true};
    }
    std::optional<kit::JSON> decoded;
    if (!args.empty()) {
      auto parsed = kit::ParseJSON(args);
      kit::Status ok = {};
      if (!parsed) {
        ok = kit::Fail(parsed.error());
      } else if (!parsed->is_object() && !parsed->is_null()) {
        ok = kit::Failf("json: cannot unmarshal {} into a value of type map[string]any", kit::JSONTypeName(*parsed));
      }
      if (!ok) {
        kit::Log("mcp {}/{} decode args: {}", server_, remote_, ok.error());
        return kit::Fail(kit::Wrap(ok.error(), "mcp {}/{} decode args", server_, remote_));
      }
      // Empty arguments and JSON null both leave decoded unset, and the call gets a null pointer;
      // "{}" is passed on as an empty object.
      if (parsed->is_object()) decoded = std::move(*parsed);
    }
    auto res = (*client)->CallTool(ctx, remote_, decoded ? &*decoded : nullptr);
    if (!res) {
      std::string text = fmt::format("mcp {}/{} call: {}", server_, remote_, res.error().message());
      kit::LogLine(text);
      return core::ToolResult{.Output = text, .IsError = true};
    }
    auto rendered = renderResult(res->content);
    if (!rendered) return kit::Fail(rendered.error());
    return core::ToolResult{.Output = std::move(*rendered), .IsError = res->is_error};
  }

 private:
  std::weak_ptr<Catalog> catalog_;
  std::string server_;
  std::string remote_;
  core::ToolSpec spec_;
};

}  // namespace

// Puts one '_' for each decoded code point that is not kept, so "my server.v2" becomes
// "my_server_v2". Different names can give the same result.
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    int32_t cp = kit::DecodeRune(text, i);
    if (BridgeKeeps(cp)) {
      out.append(text.substr(start, i - start));
    } else {
      out.push_back('_');
    }
  }
  return out.empty() ? "tool" : out;
}

std::string functionName(std::string_view server, std::string_view tool) {
  return sanitize(server) + "__" + sanitize(tool);
}

// Must stay the exact start of what functionName builds for the same server; change the two
// together.
std::string ToolPrefix(std::string_view server) { return sanitize(server) + "__"; }

// Content that is not an array renders as an empty array. The limit counts code points, and a dump
// of exactly that length is still returned whole. Exceptions from dumping or fitting become a
// failed Result.
kit::Result<std::string> renderResult(const kit::JSON& content) {
  kit::OrderedJSON items = kit::OrderedJSON::array();
  if (content.is_array()) {
    for (const auto& item : content) items.push_back(BridgeItem(item));
  }
  try {
    std::string out = kit::Dump(items);
    if (kit::RuneCount(out) <= tool::kMaxOutputRunes) return out;
    return FitItems(items);
  } catch (const std::exception& e) {
    kit::Log("marshal mcp result: {}", e.what());
    return kit::Failf("marshal mcp result: {}", e.what());
  }
}

std::shared_ptr<core::Tool> NewBridge(std::weak_ptr<Catalog> catalog, std::string server,
                                      const internal::mcpclient::Tool& tool) {
  // Carries over the schema's type, properties and required list, and no other keywords. A
  // missing, empty or non-string type becomes "object", properties is present even when empty, and
  // required is set just when it has entries.
  kit::JSON params = kit::JSON::object();
  const kit::JSON& schema = tool.input_schema;
  std::string type = "object";
  if (schema.is_object()) {
    if (auto t = schema.find("type"); t != schema.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
      type = t->get<std::string>();
    }
  }
  params["type"] = type;
  params["properties"] = kit::JSON::object();
  if (schema.is_object()) {
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) params["properties"] = *p;
    if (auto r = schema.find("required"); r != schema.end() && r->is_array() && !r->empty()) params["required"] = *r;
  }
  core::ToolSpec spec{
      .Name = functionName(server, tool.name),
      .Description = "【MCP:" + server + "】" + tool.description,
      .Parameters = kit::JSONValue(std::move(params)),
      .Permission = core::kPermissionAuto,
  };
  // The server name is moved here, after the spec has taken its name and description from it.
  return std::make_shared<Bridge>(std::move(catalog), std::move(server), tool.name, std::move(spec));
}

}  // namespace harness::tool::mcp
