// Build step: writes the seed catalogue from its three sources, so that
// what must agree is written once. Usage:
//   catalog_gen <seed.json> <tool descriptions.json> <specialists.json> <out>
// seed.json holds the dictionary, rules, skills, MCP servers and the tool
// permissions that differ from "auto"; the tool rows come from the tool
// layer's built-in descriptions (one row per description, ascending by
// name), the agent rows are the agent-profile service's specialists, and a
// skill marked "from_agent" takes its texts from the specialist that names
// it as its skill.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

nlohmann::ordered_json Read(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::ordered_json::parse(ss.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: catalog_gen <seed.json> <descriptions.json> <specialists.json> <out>\n";
    return 2;
  }
  try {
    auto seed = Read(argv[1]);
    auto descriptions = nlohmann::json::parse(Read(argv[2]).dump());  // sorted by name
    auto agents = Read(argv[3]);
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
    const auto& permissions = seed.at("tool_permissions");
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (auto it = descriptions.begin(); it != descriptions.end(); ++it) {
      tools.push_back({{"name", it.key()},
                       {"description", it.value()},
                       {"enabled", true},
                       {"permission", permissions.value(it.key(), "auto")}});
    }
    out["tools"] = std::move(tools);
    out["mcp"] = seed.at("mcp");
    out["agents"] = agents;
    std::string text = out.dump(1) + "\n";
    std::string tmp = std::string(argv[4]) + ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o << text;
      if (!o) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), argv[4]) != 0) throw std::runtime_error(std::string("cannot write ") + argv[4]);
  } catch (const std::exception& e) {
    std::cerr << "catalog_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
