// Build step: writes the built-in tool descriptions as the flat records
// that a start reads (kit/flat.h): their count, then each name with its
// text, ascending by name. Usage:
//   descriptions_gen <descriptions.json> <out.flat>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/flat.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: descriptions_gen <descriptions.json> <out.flat>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = nlohmann::json::parse(ss.str());  // an object keeps its keys sorted
    if (!doc.is_object()) throw std::runtime_error("the descriptions are not an object");
    kit::FlatWriter w;
    w.Count(doc.size());
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!it.value().is_string()) throw std::runtime_error(it.key() + " is not a string");
      w.Str(it.key());
      w.Str(it.value().get<std::string>());
    }
    std::string tmp = std::string(argv[2]) + ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o << w.Bytes();
      if (!o) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "descriptions_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
