/*
 * Builds the configuration record from environment variables and rejects values that fail its
 * checks. Load first folds .env into the process environment, then reads the settings from there,
 * so defaults and parsing need not know which source a value came from. A variable already holding
 * text beats the file, and an empty one counts as unset. The first failure ends Load. Both secrets
 * are gone from the environment once it returns, so a later Load finds them only if .env or the
 * caller sets them again.
 */
#include "internal/config/config.h"

#include <errno.h>
#include <stdlib.h>

#include <limits>

#include "internal/platform/syserror.h"
#include "internal/secret/keyfile.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/secretregistry.h"
#include "kit/strconv.h"
#include "kit/text.h"

namespace internal::config {
namespace {

// Copies the value at once, since a later setenv may invalidate the pointer. Unset and empty give
// the same result.
std::string Getenv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string EnvOr(const std::string& name, std::string def) {
  std::string v = Getenv(name);
  return v.empty() ? def : v;
}

// Drops quotes of either kind from each end without pairing them, so a lone opening quote goes
// too. The result is a view into the caller's text.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

kit::Status Setenv(const std::string& key, const std::string& value) {
  // A NUL would silently cut the name or the value short.
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    return kit::Fail(internal::platform::SyscallError("setenv", EINVAL));
  }
  // The 1 overwrites: loadDotEnv also comes here for a variable that exists but is empty, and
  // without it that one would stay empty.
  if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
    return kit::Fail(internal::platform::SyscallError("setenv", errno));
  }
  return {};
}

// Scrubs the secrets when Load returns, on every path.
struct ScrubOnExit {
  ~ScrubOnExit() { ScrubSecrets(); }
};

}  // namespace

kit::Result<int64_t> envInt(std::string_view name, int64_t def) {
  std::string raw = Getenv(std::string(name));
  if (raw.empty()) return def;
  kit::Result<int64_t> n = kit::Atoi(raw);
  if (!n) {
    kit::Log("parse {}={}: {}", name, kit::Quote(raw), n.error());
    return kit::Fail(kit::Wrap(n.error(), "parse {}={}", name, kit::Quote(raw)));
  }
  return n;
}

kit::Status ParseDotEnv(std::string_view text, std::string_view path,
                        const std::function<kit::Status(std::string key, std::string value)>& each) {
  std::string_view rest = text;
  for (int line_no = 1;; ++line_no) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    std::string_view line = kit::TrimSpace(raw);
    if (!line.empty() && line[0] != '#') {
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return kit::Failf("{}:{}: missing '='", path, line_no);
      std::string key(kit::TrimSpace(line.substr(0, eq)));
      if (key.empty()) return kit::Failf("{}:{}: empty key", path, line_no);
      // Blanks go before quotes, so blanks inside the quotes survive. Splitting at the first '='
      // lets the value hold more of them.
      if (auto st = each(std::move(key), std::string(TrimQuotes(kit::TrimSpace(line.substr(eq + 1))))); !st) return st;
    }
    // Must come before the advance: npos + 1 wraps to 0, and the same text would be read forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

kit::Status loadDotEnv(const std::string& path) {
  kit::Result<std::string> data = internal::platform::ReadFile(path);
  if (!data) {
    if (kit::Is(data.error(), internal::platform::ErrNotExist)) return {};
    return kit::Fail(kit::Wrap(data.error(), "read {}", path));
  }
  // Looks the variable up anew for each line, so the first non-empty value in the file wins and an
  // empty one leaves the name open to a later line.
  return ParseDotEnv(*data, path, [&path](std::string key, std::string value) -> kit::Status {
    // A name holding NUL is never set; Setenv reports it.
    if (key.find('\0') != std::string::npos || Getenv(key).empty()) {
      if (auto st = Setenv(key, value); !st) return kit::Fail(kit::Wrap(st.error(), "set {} from {}", key, path));
    }
    return {};
  });
}

void ScrubSecrets() {
  ::unsetenv("LOCAL_API_TOKEN");
  ::unsetenv("API_SIGN_SECRET");
}

kit::Result<Config> Load() {
  // Declared before loadDotEnv, which may have set a secret before it fails on a later line.
  ScrubOnExit scrub;
  if (auto st = loadDotEnv(".env"); !st) return kit::Fail(st.error());

  Config cfg;
  kit::Result<int64_t> port = envInt("PORT", 3000);
  if (!port) return kit::Fail(port.error());
  // Both integers are parsed before either range is checked: PORT=0 with MAX_STEPS=ten reports the
  // parse error.
  kit::Result<int64_t> max_steps = envInt("MAX_STEPS", 40);
  if (!max_steps) return kit::Fail(max_steps.error());
  cfg.Port = *port;
  cfg.MaxSteps = *max_steps;

  cfg.GinMode = EnvOr("GIN_MODE", "debug");
  cfg.MCPConfig = Getenv("MCP_CONFIG");
  cfg.DataDir = EnvOr("DATA_DIR", "data");
  cfg.DBDriver = EnvOr("DB_DRIVER", "sqlite");
  cfg.DBDSN = EnvOr("DB_DSN", kit::JoinPath(cfg.DataDir, "agent.db"));
  cfg.AppDBDSN = EnvOr("APP_DB_DSN", kit::JoinPath(cfg.DataDir, "app.db"));
  cfg.AppFTSDBDSN = EnvOr("APP_FTS_DB_DSN", kit::JoinPath(cfg.DataDir, "app_fts.db"));
  cfg.KnowledgeFTSDBDSN = EnvOr("KNOWLEDGE_FTS_DB_DSN", kit::JoinPath(cfg.DataDir, "knowledge_fts.db"));
  kit::Result<std::string> key_file = internal::secret::KeyPathFromEnvironment();
  if (!key_file) return kit::Fail(key_file.error());
  cfg.SecretKeyFile = *key_file;
  // Trailing "/" first, then blanks: "http://h/ " keeps its "/".
  std::string node_api_base = Getenv("NODE_API_BASE");
  std::string_view base = node_api_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  cfg.NodeAPIBase = std::string(kit::TrimSpace(base));
  cfg.APISignSecret = Getenv("API_SIGN_SECRET");
  // Trimmed before the checks, so surrounding blanks do not count towards the 32 and a blank token
  // counts as missing.
  cfg.LocalAPIToken = std::string(kit::TrimSpace(Getenv("LOCAL_API_TOKEN")));
  kit::Secrets().Add(cfg.APISignSecret);
  kit::Secrets().Add(cfg.LocalAPIToken);

  if (cfg.Port <= 0) return kit::Fail("PORT must be > 0");
  if (cfg.GinMode == "release" && cfg.LocalAPIToken.empty()) {
    return kit::Fail("env LOCAL_API_TOKEN is required");
  }
  if (!cfg.LocalAPIToken.empty() && cfg.LocalAPIToken.size() < 32) {
    return kit::Fail("LOCAL_API_TOKEN must be at least 32 characters");
  }
  if (cfg.MaxSteps <= 0) return kit::Fail("MAX_STEPS must be > 0");

  struct Pair {
    const std::string& first;
    const std::string& second;
    const char* first_name;
    const char* second_name;
  };
  const Pair pairs[] = {
      {cfg.AppDBDSN, cfg.DBDSN, "APP_DB_DSN", "DB_DSN"},
      {cfg.AppFTSDBDSN, cfg.DBDSN, "APP_FTS_DB_DSN", "DB_DSN"},
      {cfg.AppFTSDBDSN, cfg.AppDBDSN, "APP_FTS_DB_DSN", "APP_DB_DSN"},
      {cfg.KnowledgeFTSDBDSN, cfg.DBDSN, "KNOWLEDGE_FTS_DB_DSN", "DB_DSN"},
      {cfg.KnowledgeFTSDBDSN, cfg.AppDBDSN, "KNOWLEDGE_FTS_DB_DSN", "APP_DB_DSN"},
      {cfg.KnowledgeFTSDBDSN, cfg.AppFTSDBDSN, "KNOWLEDGE_FTS_DB_DSN", "APP_FTS_DB_DSN"},
  };
  for (const Pair& p : pairs) {
    // Compares cleaned text: data/./agent.db equals data/agent.db, while Data/agent.db differs.
    // The message shows the path as given.
    if (kit::CleanPath(p.first) == kit::CleanPath(p.second)) {
      return kit::Failf("{} {} must differ from {}", p.first_name, kit::Quote(p.first), p.second_name);
    }
  }
  return cfg;
}

}  // namespace internal::config
