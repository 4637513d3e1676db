/*
 * Swaps tool names an endpoint would refuse for aliases during one model call, then restores them
 * in what comes back. A copy of the request carries the aliases, and a map from alias to real
 * name, filled while that copy is rewritten, serves both the wrapped emitter and the final pass
 * over the result's tool calls. An alias is computed from the name alone, so the map need not
 * outlive the call.
 */
#include "harness/provider/toolname.h"

#include <openssl/sha.h>

#include "kit/id.h"
#include "kit/text.h"

namespace harness::provider {

namespace {

constexpr size_t kToolNameMax = 64;
constexpr size_t kToolNameHashHex = 8;

bool WireByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Maps the names of tool calls in events back to the real names.
class UnaliasingEmitter : public core::Emitter {
 public:
  UnaliasingEmitter(core::Emitter* inner, const std::map<std::string, std::string, std::less<>>& back)
      : inner_(inner), back_(back) {}
  void Emit(core::Event ev) override {
    if (ev.ToolCall) {
      if (auto it = back_.find(ev.ToolCall->Name); it != back_.end()) ev.ToolCall->Name = it->second;
    }
    inner_->Emit(std::move(ev));
  }

 private:
  core::Emitter* inner_;
  // Held by reference: the map must outlive this emitter and any copy of its pointer that the call
  // makes.
  const std::map<std::string, std::string, std::less<>>& back_;
};

}  // namespace

bool IsWireToolName(std::string_view name) {
  if (name.empty() || name.size() > kToolNameMax) return false;
  for (char c : name) {
    if (!WireByte(c)) return false;
  }
  return true;
}

std::string WireToolName(std::string_view name) {
  if (IsWireToolName(name)) return std::string(name);
  std::string prefix;
  // The prefix stops at 64 - 8 - 1 = 55 bytes, so with "_" and 8 hex digits an alias is at most 64
  // long.
  for (size_t i = 0; i < name.size() && prefix.size() < kToolNameMax - kToolNameHashHex - 1;) {
    size_t start = i;
    kit::DecodeRune(name, i);
    // Each decoded rune yields one byte, so a three-byte letter becomes one "_" and not three.
    prefix.push_back(i - start == 1 && WireByte(name[start]) ? name[start] : '_');
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the whole name, so names that share a prefix, or differ only after byte 55,
  // still get different aliases.
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  std::string hex = kit::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return prefix + "_" + hex.substr(0, kToolNameHashHex);
}

namespace {

// An empty name is the provider's to refuse, not to alias.
bool NeedsAlias(std::string_view name) { return !name.empty() && !IsWireToolName(name); }

}  // namespace

bool NeedsWireToolNames(const core::CompleteRequest& req) {
  for (const auto& t : req.Tools) {
    if (NeedsAlias(t.Name)) return true;
  }
  for (const auto& o : req.ToolOutputs) {
    if (NeedsAlias(o.Name)) return true;
  }
  for (const auto& m : req.Messages) {
    if (m.ToolCall && NeedsAlias(m.ToolCall->Name)) return true;
    if (m.ToolResult && NeedsAlias(m.ToolResult->Name)) return true;
  }
  return false;
}

kit::Result<core::CompleteResult> WithWireToolNames(
    const core::CompleteRequest& req, core::Emitter* emit,
    const std::function<kit::Result<core::CompleteResult>(const core::CompleteRequest&, core::Emitter*)>& call) {
  std::map<std::string, std::string, std::less<>> back;
  auto wire = [&](std::string& name) {
    if (!NeedsAlias(name)) return;
    std::string alias = WireToolName(name);
    back[alias] = name;
    name = std::move(alias);
  };
  core::CompleteRequest out = req;
  for (auto& t : out.Tools) wire(t.Name);
  for (auto& o : out.ToolOutputs) wire(o.Name);
  for (auto& m : out.Messages) {
    if (m.ToolCall) wire(m.ToolCall->Name);
    if (m.ToolResult) wire(m.ToolResult->Name);
  }
  if (back.empty()) return call(req, emit);
  UnaliasingEmitter unaliasing(emit, back);
  // A null emitter is passed on as null, since the wrapper would forward to it without a check.
  auto r = call(out, emit ? &unaliasing : nullptr);
  if (!r) return r;
  for (auto& c : r->ToolCalls) {
    if (auto it = back.find(c.Name); it != back.end()) c.Name = it->second;
  }
  return r;
}

}  // namespace harness::provider
