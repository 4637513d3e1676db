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
  friend bool operator==(const dictSeed&, const dictSeed&) = default;
};
struct ruleSeed {
  std::string id, name, content;
  bool enabled = false;
  friend bool operator==(const ruleSeed&, const ruleSeed&) = default;
};
struct skillSeed {
  std::string id, name, description, content, scope;
  bool enabled = false;
  friend bool operator==(const skillSeed&, const skillSeed&) = default;
};
// A tool's starting preference; its description is the tool's own.
struct toolSeed {
  std::string name;
  bool enabled = false;
  std::string permission;
  friend bool operator==(const toolSeed&, const toolSeed&) = default;
};
struct mcpSeed {
  std::string id, name, url, transport, scope, command;
  std::vector<std::string> args;
  friend bool operator==(const mcpSeed&, const mcpSeed&) = default;
};
using agentSeed = harness::agentprofile::CatalogAgent;

struct seedCatalog {
  std::vector<dictSeed> dict;
  std::vector<ruleSeed> rules;
  std::vector<skillSeed> skills;
  std::vector<toolSeed> tools;
  std::vector<mcpSeed> mcp;
  std::vector<agentSeed> agents;
  friend bool operator==(const seedCatalog&, const seedCatalog&) = default;
};

// Reads a catalogue document ("parse bootstrap catalog: %w", logged).
kit::Result<seedCatalog> ParseCatalog(std::string_view json);
// Reads the catalogue's flat records, as the build writes them beside the
// document ("read bootstrap catalog: damaged records", logged).
kit::Result<seedCatalog> ReadFlatCatalog(std::string_view flat);

}  // namespace internal::bootstrap
