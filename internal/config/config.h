// The server's configuration record, read once at start from the process
// environment, completed from a .env file in the working directory. Load
// and loadDotEnv write the process environment, which is not thread-safe:
// call them on the main thread before any other thread starts.
#pragma once

#include <cstdint>
#include <string>
#include <functional>
#include <string_view>

#include "kit/error.h"

namespace internal::config {

// A plain record, passed by value.
struct Config {
  int64_t Port = 0;
  std::string GinMode;
  std::string MCPConfig;
  std::string DataDir;
  int64_t MaxSteps = 0;
  std::string DBDriver;
  std::string DBDSN;
  std::string AppDBDSN;
  std::string AppFTSDBDSN;
  std::string KnowledgeFTSDBDSN;
  // The key file that seals secrets at rest (HALVORA_SECRET_KEY_FILE, else
  // the user's configuration folder; see internal/secret/keyfile.h).
  std::string SecretKeyFile;
  std::string NodeAPIBase;
  std::string APISignSecret;  // a secret: never logged or reported
  std::string LocalAPIToken;  // a secret: never logged or reported
};

// Applies ./.env, reads and validates the configuration. Before it returns,
// on every path, the secrets LOCAL_API_TOKEN and API_SIGN_SECRET are
// removed from the process environment (ScrubSecrets), so that no child
// process inherits them; the record keeps them.
kit::Result<Config> Load();

// Sets each KEY=value of the file whose variable is unset or empty. A
// missing file changes nothing and is no error.
kit::Status loadDotEnv(const std::string& path);

// Reads a .env text line by line and gives each KEY=value pair to each, in
// order: blank lines and "#" lines skipped, key and value trimmed, quotes
// around the value dropped. Stops at the first malformed line
// ("<path>:<line>: missing '='") or at the first error of each; the pairs
// before it have been given.
kit::Status ParseDotEnv(std::string_view text, std::string_view path,
                        const std::function<kit::Status(std::string key, std::string value)>& each);

// The variable as a base-10 integer, or def when it is unset or empty. A
// malformed value is logged and returned as an error.
kit::Result<int64_t> envInt(std::string_view name, int64_t def);

// Removes LOCAL_API_TOKEN and API_SIGN_SECRET from the process environment.
void ScrubSecrets();

}  // namespace internal::config
