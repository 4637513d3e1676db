// The seed catalogue's document: its row records and their reader. The
// reader takes any bytes (nesting is bounded); a key that is absent reads
// as an empty list and keys the records do not name are ignored. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/agentprofile/service.h"
#include "kit/error.h"

namespace internal::bootstrap {

// The rows of the catalogue; a JSON key that is absent reads as empty.
struct dictSeed {
  std::string key, value;
};
struct ruleSeed {
  std::string id, name, content;
  bool enabled = false;
};
struct skillSeed {
  std::string id, name, description, content, scope;
  bool enabled = false;
};
struct toolSeed {
  std::string name, description;
  bool enabled = false;
  std::string permission;
};
struct mcpSeed {
  std::string id, name, url, transport, scope, command;
  std::vector<std::string> args;
};
using agentSeed = harness::agentprofile::CatalogAgent;

struct seedCatalog {
  std::vector<dictSeed> dict;
  std::vector<ruleSeed> rules;
  std::vector<skillSeed> skills;
  std::vector<toolSeed> tools;
  std::vector<mcpSeed> mcp;
  std::vector<agentSeed> agents;
};

// Reads a catalogue document ("parse bootstrap catalog: %w", logged).
kit::Result<seedCatalog> ParseCatalog(std::string_view json);

}  // namespace internal::bootstrap
