/*
 * Turns the text of a page's message into a BridgeRequest and answers the commands that need no
 * window. DecodeBridgeMessage checks the shape and the nonce; RunPlainCommand then splits the
 * command at its first dot and chooses by group. Its empty optional means "not handled here",
 * while a filled one may still hold an error. No state is kept between calls.
 */
#include "src/lib/bridge.h"

#include <fmt/format.h>

#include "kit/path.h"
#include "kit/text.h"
#include "src/lib/config.h"

namespace src::lib {
namespace {

using json = nlohmann::json;

kit::Result<std::string> PathArg(const json& args) {
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return kit::Fail("argument path must be a string");
  return it->get<std::string>();
}

kit::Result<json> Unsupported(const std::string& command) {
  return kit::Failf("command {} is not supported on this platform", command);
}

// "join" and the resolve operations are settled first because they do not read "path". Every later
// operation does, so an unknown one sent without a path reports the bad argument, not "not found".
kit::Result<json> RunPath(const std::string& op, const BridgeRequest& r) {
  if (op == "join") {
    auto it = r.args.find("paths");
    if (it == r.args.end() || !it->is_array()) return kit::Fail("argument paths must be a list of strings");
    std::string out;
    for (const json& p : *it) {
      if (!p.is_string()) return kit::Fail("argument paths must be a list of strings");
      // While out is empty the part is only cleaned; later parts are joined to it. "/a" and then
      // "b/../c" give "/a/c".
      out = out.empty() ? kit::CleanPath(p.get<std::string>()) : kit::JoinPath(out, p.get<std::string>());
    }
    return json(out.empty() ? "." : out);
  }
  if (op == "resolve" || op == "resolve_directory") return Unsupported(r.command);
  kit::Result<std::string> path = PathArg(r.args);
  if (!path) return kit::Fail(path.error());
  if (op == "normalize") return json(kit::CleanPath(*path));
  if (op == "is_absolute") return json(kit::HasPrefix(*path, "/"));
  if (op == "dirname") return json(kit::DirName(*path));
  std::string base = kit::BaseName(*path);
  size_t dot = base.rfind('.');
  // A dot at index 0 begins a hidden name, not an extension: ".bashrc" has none, "a.tar.gz" has
  // "gz". A trailing dot, as in "a.", also leaves ext empty.
  std::string ext = (dot == std::string::npos || dot == 0) ? std::string() : base.substr(dot + 1);
  if (op == "extname") {
    if (ext.empty()) return kit::Failf("path {} has no extension", *path);
    return json(ext);
  }
  if (op == "basename") {
    auto want = r.args.find("ext");
    // The ending is compared as text, dot included: "a.txt" with ".txt" gives "a", with "txt" it
    // gives "a.". An ending that does not match is ignored, and the suffix test keeps the
    // subtraction below from going under zero.
    if (want != r.args.end() && want->is_string() && kit::HasSuffix(base, want->get<std::string>())) {
      base.resize(base.size() - want->get<std::string>().size());
    }
    return json(base);
  }
  return kit::Failf("command {} not found", r.command);
}

}  // namespace

kit::Result<BridgeRequest> DecodeBridgeMessage(std::string_view text, std::string_view nonce) {
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line tests.
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return kit::Fail("bridge message is not a JSON object");
  auto sig = msg.find("nonce");
  // An empty expected nonce refuses every message; otherwise one carrying "nonce":"" would match
  // it. The type test must precede get, which throws on a value that is not a string.
  if (nonce.empty() || sig == msg.end() || !sig->is_string() || sig->get<std::string>() != nonce) {
    return kit::Fail("bridge message did not come from the shell's page script");
  }
  auto cmd = msg.find("command");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get<std::string>().empty()) {
    return kit::Fail("bridge message has no command");
  }
  // Starting from an empty object keeps args searchable when the message leaves it out or sends
  // null.
  BridgeRequest r{cmd->get<std::string>(), json::object()};
  if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    if (!args->is_object()) return kit::Fail("bridge message args must be an object");
    r.args = *args;
  }
  return r;
}

std::optional<kit::Result<json>> RunPlainCommand(const BridgeRequest& r, std::string_view framework_version) {
  // Without a dot, substr takes the whole command as the group and op stays empty.
  size_t dot = r.command.find('.');
  std::string group = r.command.substr(0, dot);
  std::string op = dot == std::string::npos ? std::string() : r.command.substr(dot + 1);
  const Identity& id = AppIdentity();
  if (group == "app") {
    if (op == "name") return json(id.product_name);
    if (op == "version") return json(id.version);
    if (op == "identifier") return json(id.identifier);
    if (op == "framework_version") return json(framework_version);
    if (op == "supports_multiple_windows") return json(true);
    if (op == "bundle_type") return json(nullptr);
    // Listeners of application events: the shell sends none.
    return json(nullptr);
  }
  // The shell emits no events and keeps no listeners.
  if (group == "event") return json(nullptr);
  if (group == "path") return RunPath(op, r);
  if (group == "menu" || group == "tray" || group == "image" || group == "resources") return Unsupported(r.command);
  // Unknown groups end here too, so an empty answer does not prove that the command exists.
  return std::nullopt;
}

}  // namespace src::lib
