// Build step: writes the built-in tool descriptions as the flat records
// that a start reads (kit/flat.h): their count, then each name with its
// text, ascending by name. Usage:
//   descriptions_gen <descriptions.json> <out.flat>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/genfile.h"
#include "kit/flat.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: descriptions_gen <descriptions.json> <out.flat>\n";
    return 2;
  }
  try {
    auto doc = nlohmann::json::parse(internal::platform::ReadGenInput(argv[1]));  // an object keeps its keys sorted
    if (!doc.is_object()) throw std::runtime_error("the descriptions are not an object");
    kit::FlatWriter w;
    w.Count(doc.size());
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!it.value().is_string()) throw std::runtime_error(it.key() + " is not a string");
      w.Str(it.key());
      w.Str(it.value().get<std::string>());
    }
    internal::platform::WriteGenOutput(argv[2], w.Bytes());
  } catch (const std::exception& e) {
    std::cerr << "descriptions_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
