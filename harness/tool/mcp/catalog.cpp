#include "harness/tool/mcp/catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "harness/tool/mcp/bridge.h"
#include "internal/mcpclient/client.h"
#include "internal/mcpclient/http.h"
#include "internal/mcpclient/stdio.h"
#include "internal/platform/disk.h"
#include "kit/log.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

extern char** environ;

namespace harness::tool::mcp {

namespace mc = internal::mcpclient;

namespace {

constexpr char kCatalogClientName[] = "orvanta";
constexpr char kCatalogClientVersion[] = "0.1.0";
// The part of a child's error output that is kept: its last 64 KiB.
constexpr size_t kCatalogStderrKeep = 64 * 1024;
// Variables of the server that no child may see.
constexpr std::string_view kCatalogSecretVars[] = {"LOCAL_API_TOKEN", "API_SIGN_SECRET"};

// The recent error output of one stdio child.
class StderrCapture {
 public:
  void Append(std::string_view bytes) {
    kit::MutexLock lock(mu_);
    buf_.append(bytes);
    if (buf_.size() > 2 * kCatalogStderrKeep) buf_.erase(0, buf_.size() - kCatalogStderrKeep);
  }
  std::string Text() const {
    kit::MutexLock lock(mu_);
    std::string_view tail = buf_;
    if (tail.size() > kCatalogStderrKeep) tail.remove_prefix(tail.size() - kCatalogStderrKeep);
    // A child may print what it was given, its environment included.
    return kit::Secrets().MaskMessage(kit::ToValidUTF8(kit::TrimSpace(tail)));
  }

 private:
  mutable kit::Mutex mu_;  // guards buf_
  std::string buf_ GUARDED_BY(mu_);
};

struct Started {
  std::shared_ptr<mc::Client> client;
  std::shared_ptr<StderrCapture> capture;  // stdio only
};

// "<phase> mcp server <name>: <cause>[; stderr: <text>][; close: <error>]"
kit::Error wrapHandshake(std::string_view name, std::string_view phase, const kit::Error& cause,
                         const std::shared_ptr<StderrCapture>& capture, const kit::Status& closed) {
  std::string msg = fmt::format("{} mcp server {}: {}", phase, name, cause.message());
  if (capture) {
    if (std::string text = capture->Text(); !text.empty()) msg += "; stderr: " + text;
  }
  if (!closed) msg += "; close: " + closed.error().message();
  return kit::Error(std::move(msg), {cause});
}

// "<err>; close: <close error>" when the close failed too.
kit::Error WithCloseError(const kit::Error& err, const kit::Status& closed) {
  if (closed) return err;
  return kit::Error(fmt::format("{}; close: {}", err.message(), closed.error().message()), {err});
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Headers that HTTP defines to describe the exchange, never to carry a
// credential; their values ("application/json") stand in ordinary text.
constexpr std::string_view kPlainHeaders[] = {"accept", "accept-language", "content-type", "user-agent",
                                              "mcp-protocol-version"};

// The values a server is handed join the process's secrets before it can
// echo them: every environment value, every header value but those of the
// plain headers, and the credential after a header's scheme ("Bearer
// <token>").
void HoldSecrets(const ServerSpec& spec) {
  for (const auto& entry : spec.Env) {
    if (auto eq = entry.find('='); eq != std::string::npos) kit::Secrets().Add(std::string_view(entry).substr(eq + 1));
  }
  for (const auto& [name, value] : spec.Headers) {
    bool plain = false;
    for (std::string_view h : kPlainHeaders) plain = plain || kit::AsciiEqualFold(kit::TrimSpace(name), h);
    if (plain) continue;
    kit::Secrets().Add(value);
    std::string_view v = kit::TrimSpace(value);
    if (auto blank = v.rfind(' '); blank != std::string_view::npos) kit::Secrets().Add(v.substr(blank + 1));
  }
}

kit::Result<Started> startClient(const kit::Context& ctx, const ServerSpec& spec) {
  const std::string& name = spec.Name;
  HoldSecrets(spec);
  if (spec.Transport == kTransportHTTP || spec.Transport == kTransportSSE) {
    const char* kind = spec.Transport == kTransportHTTP ? "http" : "sse";
    mc::HTTPOptions opts{.url = spec.URL, .headers = spec.Headers};
    auto transport = spec.Transport == kTransportHTTP ? mc::NewStreamableHTTPTransport(std::move(opts))
                                                      : mc::NewSSETransport(std::move(opts));
    if (!transport) {
      kit::Log("create {} mcp client {}: {}", kind, name, transport.error());
      return kit::Fail(kit::Wrap(transport.error(), "create {} mcp client {}", kind, name));
    }
    auto client = std::make_shared<mc::Client>(std::move(*transport));
    if (auto st = client->Start(ctx); !st) {
      kit::Log("start {} mcp server {}: {}", kind, name, st.error());
      auto closed = client->Close();
      return kit::Fail(WithCloseError(kit::Wrap(st.error(), "start {} mcp server {}", kind, name), closed));
    }
    return Started{.client = client};
  }
  auto capture = std::make_shared<StderrCapture>();
  auto resolved = resolveStdioCommand(spec.Command, spec.Args);
  if (!resolved) {
    kit::Log("start mcp server {}: {}", name, resolved.error());
    return kit::Fail(kit::Wrap(resolved.error(), "start mcp server {}", name));
  }
  auto client = std::make_shared<mc::Client>(mc::NewStdioTransport({
      .name = name,
      .program = resolved->first,
      .args = resolved->second,
      .env = ChildEnvironment(ProcessEnvironment(), spec.Env),
      .on_stderr = [capture](std::string_view bytes) { capture->Append(bytes); },
  }));
  if (auto st = client->Start(ctx); !st) {
    kit::Log("start mcp server {}: {}", name, st.error());
    auto closed = client->Close();
    return kit::Fail(WithCloseError(kit::Wrap(st.error(), "start mcp server {}", name), closed));
  }
  return Started{.client = client, .capture = capture};
}

// initialize; on failure the client is closed.
kit::Status initializeClient(const kit::Context& ctx, const std::string& name, const Started& s) {
  auto st = s.client->Initialize(ctx, kCatalogClientName, kCatalogClientVersion);
  if (st) return {};
  kit::Log("initialize mcp server {}: {}", name, st.error());
  auto closed = s.client->Close();
  kit::Error cause = st.error();
  if (kit::Is(cause, mc::ErrInitializeRejected)) {
    cause = kit::Error(cause.message() + "; this endpoint looks like SSE, set \"type\": \"sse\"", {cause});
  }
  return kit::Fail(wrapHandshake(name, "initialize", cause, s.capture, closed));
}

kit::Result<std::vector<mc::Tool>> listClientTools(const kit::Context& ctx, const std::string& name,
                                                   const Started& s) {
  auto tools = s.client->ListTools(ctx);
  if (tools) return tools;
  kit::Log("list tools mcp server {}: {}", name, tools.error());
  auto closed = s.client->Close();
  return kit::Fail(wrapHandshake(name, "list tools", tools.error(), s.capture, closed));
}

}  // namespace

std::shared_ptr<Catalog> NewCatalog() { return std::make_shared<Catalog>(); }

kit::Result<std::pair<std::string, std::vector<std::string>>> resolveStdioCommand(
    std::string_view command, const std::vector<std::string>& args) {
  std::string cmd(command);
  std::optional<kit::Error> cause;
  std::string found;
  if (cmd.find('/') != std::string::npos) {
    if (internal::platform::IsExecutableFile(cmd)) {
      found = cmd;
    } else {
      struct stat st{};
      if (internal::platform::Stat(cmd, st) != 0) {
        cause = kit::Errorf("stat {}: {}", cmd, std::strerror(errno));
      } else {
        cause = kit::Errorf("{} is not an executable file", cmd);
      }
    }
  } else {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + cmd;
      if (internal::platform::IsExecutableFile(candidate)) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) cause = kit::Errorf("exec: {}: executable file not found in $PATH", kit::Quote(cmd));
  }
  if (cause) {
    kit::Log("look path mcp command {}: {}", cmd, *cause);
    return kit::Fail(kit::Wrap(*cause, "look path mcp command {}", cmd));
  }
  return std::pair{found, args};
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& base, const std::vector<std::string>& env) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (const auto& e : base) {
    std::string_view name = name_of(e);
    bool secret = false;
    for (auto s : kCatalogSecretVars) secret = secret || name == s;
    bool replaced = false;
    for (const auto& c : env) replaced = replaced || name_of(c) == name;
    if (!secret && !replaced) out.push_back(e);
  }
  for (const auto& c : env) out.push_back(c);
  return out;
}

kit::Result<std::vector<ToolPtr>> Catalog::Connect(const kit::Context& ctx, const ServerSpec& spec) {
  if (auto st = validateSpec(spec); !st) return kit::Fail(st.error());
  return connect(ctx, spec, false);
}

kit::Result<std::vector<ToolPtr>> Catalog::connect(const kit::Context& ctx, const ServerSpec& spec, bool revive) {
  kit::Context call = ctx ? ctx : kit::Context::Background();
  kit::CancelFunc stop = [] {};
  if (!call.Deadline()) {
    auto [c, s] = kit::WithTimeout(call, kConnectTimeout);
    call = c;
    stop = s;
  }
  std::shared_ptr<ConnectWait> wait;
  bool leader = false;
  {
    kit::MutexLock lock(mu_);
    for (;;) {
      auto it = inflight_.find(spec.Name);
      if (it == inflight_.end()) {
        wait = std::make_shared<ConnectWait>();
        wait->revive = revive;
        inflight_[spec.Name] = wait;
        leader = true;
        break;
      }
      // A connect that was asked for does not take the outcome of one for a
      // call, which used the settings held before.
      if (revive || !it->second->revive) {
        wait = it->second;
        break;
      }
      auto other = it->second;
      while (!other->done) cv_.Wait(mu_);
    }
  }
  if (!leader) {
    stop();
    kit::MutexLock lock(mu_);
    while (!wait->done) cv_.Wait(mu_);
    if (wait->err) return kit::Fail(*wait->err);
    return wait->tools;
  }
  auto result = connectOrRefresh(call, spec, revive);
  stop();
  {
    kit::MutexLock lock(mu_);
    if (result) {
      wait->tools = *result;
    } else {
      wait->err = result.error();
    }
    wait->done = true;
    inflight_.erase(spec.Name);
    cv_.SignalAll();
  }
  return result;
}

kit::Result<std::vector<ToolPtr>> Catalog::connectOrRefresh(const kit::Context& ctx, const ServerSpec& spec,
                                                             bool revive) {
  bool live = false;
  {
    kit::MutexLock lock(mu_);
    live = servers_.count(spec.Name) > 0;
  }
  if (live) return replaceClient(ctx, spec);
  // Disconnected since the call found it: nothing to connect again.
  if (revive) return kit::Failf("mcp server {} is not loaded", spec.Name);
  auto started = startClient(ctx, spec);
  if (!started) return kit::Fail(started.error());
  if (auto st = initializeClient(ctx, spec.Name, *started); !st) return kit::Fail(st.error());
  auto listed = listClientTools(ctx, spec.Name, *started);
  if (!listed) return kit::Fail(listed.error());
  if (listed->empty()) {
    auto closed = started->client->Close();
    return kit::Fail(WithCloseError(kit::Errorf("mcp server {} advertised no tools", spec.Name), closed));
  }
  Loaded entry{.spec = spec, .client = started->client};
  for (const auto& t : *listed) {
    entry.tools.push_back(NewBridge(weak_from_this(), spec.Name, t));
    entry.remote_names.push_back(t.name);
  }
  std::vector<ToolPtr> tools = entry.tools;
  kit::MutexLock lock(mu_);
  servers_[spec.Name] = std::move(entry);
  return tools;
}

kit::Result<std::vector<ToolPtr>> Catalog::replaceClient(const kit::Context& ctx, const ServerSpec& spec) {
  auto started = startClient(ctx, spec);
  if (!started) return kit::Fail(started.error());
  if (auto st = initializeClient(ctx, spec.Name, *started); !st) return kit::Fail(st.error());
  // The listing only proves that the server answers; the tools stay.
  auto listed = listClientTools(ctx, spec.Name, *started);
  if (!listed) return kit::Fail(listed.error());
  std::shared_ptr<mc::Client> old;
  std::vector<ToolPtr> tools;
  {
    kit::MutexLock lock(mu_);
    auto it = servers_.find(spec.Name);
    if (it != servers_.end()) {
      old = std::move(it->second.client);
      it->second.client = started->client;
      it->second.spec = spec;
      tools = it->second.tools;
    }
  }
  if (!old) {
    auto closed = started->client->Close();
    if (!closed) return kit::Failf("mcp server {} was unloaded; close: {}", spec.Name, closed.error());
    return kit::Failf("mcp server {} was unloaded", spec.Name);
  }
  if (auto st = old->Close(); !st) kit::Log("close previous mcp client {}: {}", spec.Name, st.error());
  return tools;
}

kit::Result<std::vector<ToolPtr>> Catalog::Disconnect(std::string_view name) {
  kit::MutexLock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::vector<ToolPtr>{};
  if (auto st = it->second.client->Close(); !st) {
    kit::Log("close mcp client {}: {}", name, st.error());
    return kit::Fail(kit::Wrap(st.error(), "close mcp client {}", name));
  }
  std::vector<ToolPtr> tools = std::move(it->second.tools);
  servers_.erase(it);
  return tools;
}

bool Catalog::Has(std::string_view name) const {
  kit::MutexLock lock(mu_);
  return servers_.count(name) > 0;
}

bool Catalog::Ended(std::string_view name) const {
  kit::MutexLock lock(mu_);
  auto it = servers_.find(name);
  return it != servers_.end() && it->second.client->Ended();
}

std::vector<std::string> Catalog::ToolNames(std::string_view name) const {
  kit::MutexLock lock(mu_);
  std::vector<std::string> out;
  auto it = servers_.find(name);
  if (it == servers_.end()) return out;
  for (const auto& t : it->second.tools) out.push_back(t->Spec().Name);
  return out;
}

std::string Catalog::RemoteName(std::string_view name, std::string_view tool_name) const {
  kit::MutexLock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return "";
  for (size_t i = 0; i < it->second.tools.size(); ++i) {
    if (it->second.tools[i]->Spec().Name == tool_name) return it->second.remote_names[i];
  }
  return "";
}

kit::Status Catalog::Close() {
  kit::MutexLock lock(mu_);
  std::optional<kit::Error> first;
  for (auto& [name, entry] : servers_) {
    if (auto st = entry.client->Close(); !st) {
      kit::Log("close mcp client {}: {}", name, st.error());
      if (!first) first = kit::Wrap(st.error(), "close mcp client {}", name);
    }
  }
  servers_.clear();
  if (first) return kit::Fail(*first);
  return {};
}

kit::Result<std::shared_ptr<mc::Client>> Catalog::clientFor(const kit::Context& ctx, std::string_view name) {
  ServerSpec spec;
  {
    kit::MutexLock lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return kit::Failf("mcp server {} is not loaded", name);
    if (!it->second.client->Ended()) return it->second.client;
    spec = it->second.spec;
  }
  if (auto again = connect(ctx, spec, true); !again) return kit::Fail(again.error());
  kit::MutexLock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return kit::Failf("mcp server {} is not loaded", name);
  return it->second.client;
}

}  // namespace harness::tool::mcp
