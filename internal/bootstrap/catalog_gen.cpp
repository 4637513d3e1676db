// Build step: writes the seed catalogue from its two sources, so that what
// must agree is written once, as JSON and as the flat records that the
// server reads at start (kit/flat.h, in the order of ReadFlatCatalog). Usage:
//   catalog_gen <seed.json> <specialists.json> <out.json> <out.flat>
// seed.json holds the dictionary, rules, skills, MCP servers and the tool
// permissions that a fresh data folder starts with (one tool row each,
// ascending by name; every other tool starts with its own); the agent rows
// are the agent-profile service's specialists, and a skill marked
// "from_agent" takes its texts from the specialist that names it as its
// skill.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/genfile.h"
#include "kit/flat.h"

namespace {

nlohmann::ordered_json Read(const char* path) { return nlohmann::ordered_json::parse(internal::platform::ReadGenInput(path)); }

// The fields of one row as the catalogue's reader takes them: absent and
// null are empty, another type is refused.
class Fields {
 public:
  Fields(const nlohmann::ordered_json& row, kit::FlatWriter& w) : row_(row), w_(w) {
    if (!row.is_null() && !row.is_object()) throw std::runtime_error("a catalogue row is not an object");
  }
  Fields& Str(const char* key) {
    const auto* v = find(key);
    if (v && !v->is_string()) throw std::runtime_error(std::string("not a string: ") + key);
    w_.Str(v ? v->get<std::string>() : "");
    return *this;
  }
  Fields& Bool(const char* key) {
    const auto* v = find(key);
    if (v && !v->is_boolean()) throw std::runtime_error(std::string("not a bool: ") + key);
    w_.Bool(v && v->get<bool>());
    return *this;
  }
  Fields& Strs(const char* key) {
    const auto* v = find(key);
    if (v && !v->is_array()) throw std::runtime_error(std::string("not a list: ") + key);
    w_.Strs(v ? v->get<std::vector<std::string>>() : std::vector<std::string>{});
    return *this;
  }

 private:
  const nlohmann::ordered_json* find(const char* key) const {
    if (row_.is_null()) return nullptr;
    auto it = row_.find(key);
    return it == row_.end() || it->is_null() ? nullptr : &*it;
  }
  const nlohmann::ordered_json& row_;
  kit::FlatWriter& w_;
};

std::string Flat(const nlohmann::ordered_json& doc) {
  kit::FlatWriter w;
  auto rows = [&](const char* key, auto fields) {
    const auto& list = doc.at(key);
    w.Count(list.size());
    for (const auto& row : list) {
      Fields f(row, w);
      fields(f);
    }
  };
  rows("dict", [](Fields& f) { f.Str("key").Str("value"); });
  rows("rules", [](Fields& f) { f.Str("id").Str("name").Str("content").Bool("enabled"); });
  rows("skills", [](Fields& f) { f.Str("id").Str("name").Str("description").Str("content").Str("scope").Bool("enabled"); });
  rows("tools", [](Fields& f) { f.Str("name").Bool("enabled").Str("permission"); });
  rows("mcp", [](Fields& f) {
    f.Str("id").Str("name").Str("url").Str("transport").Str("scope").Str("command").Strs("args");
  });
  rows("agents", [](Fields& f) {
    f.Str("id").Str("name").Str("group").Str("description").Strs("capabilities").Str("system_prompt").Str("model_id");
    f.Bool("bind_subagent_mcp").Strs("extra_tools").Str("skill_name").Str("skill_description").Str("skill_content");
  });
  return w.Bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: catalog_gen <seed.json> <specialists.json> <out.json> <out.flat>\n";
    return 2;
  }
  try {
    auto seed = Read(argv[1]);
    auto agents = Read(argv[2]);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["dict"] = seed.at("dict");
    out["rules"] = seed.at("rules");
    nlohmann::ordered_json skills = nlohmann::ordered_json::array();
    for (auto skill : seed.at("skills")) {
      if (skill.value("from_agent", false)) {
        bool found = false;
        for (const auto& a : agents) {
          if (a.value("skill_name", "") != skill.at("name").get<std::string>()) continue;
          skill["description"] = a.at("skill_description");
          skill["content"] = a.at("skill_content");
          found = true;
          break;
        }
        if (!found) throw std::runtime_error("no specialist carries the skill " + skill.at("name").get<std::string>());
        skill.erase("from_agent");
      }
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      for (const char* key : {"id", "name", "description", "content", "scope", "enabled"}) row[key] = skill.at(key);
      skills.push_back(std::move(row));
    }
    out["skills"] = std::move(skills);
    auto permissions = nlohmann::json::parse(seed.at("tool_permissions").dump());  // sorted by name
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (auto it = permissions.begin(); it != permissions.end(); ++it) {
      if (!it.value().is_string()) throw std::runtime_error("the permission of " + it.key() + " is not a string");
      tools.push_back({{"name", it.key()}, {"enabled", true}, {"permission", it.value()}});
    }
    out["tools"] = std::move(tools);
    out["mcp"] = seed.at("mcp");
    out["agents"] = agents;
    internal::platform::WriteGenOutput(argv[3], out.dump(1) + "\n");
    internal::platform::WriteGenOutput(argv[4], Flat(out));
  } catch (const std::exception& e) {
    std::cerr << "catalog_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
