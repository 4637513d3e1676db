// A list that answers what it could read. One item that is refused (a
// folder that escapes its root, a file that is not what it should be, a row
// that does not read) is kept as a Refusal beside the items that were read,
// never in place of the whole list; a failure of the list itself (its
// storage) still fails it. Plain values; as thread-safe as std::vector.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit/error.h"

namespace kit {

// What was refused: the folder, file or row it concerns (a path, or the
// row's id) and why.
struct Refusal {
  std::string path;
  Error error;
};

template <typename T>
struct Listing {
  std::vector<T> items;
  std::vector<Refusal> refused;

  void Refuse(std::string path, Error error) { refused.push_back({std::move(path), std::move(error)}); }
};

}  // namespace kit
