// Private to app/store: the one list of the columns a query reads, from
// which both its SELECT text and the position of each column are derived,
// so that a column added anywhere in the list moves every read with it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace app::store {

template <size_t N>
class Columns {
 public:
  template <typename... Names>
  consteval explicit Columns(Names... names) : names_{std::string_view(names)...} {
    for (size_t i = 0; i < N; ++i) {
      for (size_t j = i + 1; j < N; ++j) {
        if (names_[i] == names_[j]) throw "a column is listed twice";
      }
    }
  }

  // The position of a column in the row; a name not in the list does not
  // compile.
  consteval int operator[](std::string_view name) const {
    for (size_t i = 0; i < N; ++i) {
      if (names_[i] == name) return static_cast<int>(i);
    }
    throw "the column is not in the list";
  }

  static constexpr size_t size() { return N; }

  // "a, b, c", for the SELECT and INSERT texts.
  std::string Joined() const {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
      if (i > 0) out += ", ";
      out += names_[i];
    }
    return out;
  }

  // "?, ?, ?": one placeholder per column.
  std::string Placeholders() const {
    std::string out;
    for (size_t i = 0; i < N; ++i) out += i > 0 ? ", ?" : "?";
    return out;
  }

 private:
  std::array<std::string_view, N> names_;
};

template <typename... Names>
Columns(Names...) -> Columns<sizeof...(Names)>;

}  // namespace app::store
