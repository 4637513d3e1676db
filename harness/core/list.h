// List<T>: a vector that remembers whether it was ever filled, because the
// agent JSON tells the two empty states apart: a list never filled is written
// as null, one set to an empty list as []. A default List is nil; adding an
// entry or assigning a vector (even an empty one) makes it set. Same thread
// rules as std::vector.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace harness::core {

template <typename T>
class List {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  List() = default;  // nil
  List(std::vector<T> items) : items_(std::move(items)), set_(true) {}  // NOLINT: implicit on purpose
  List(std::initializer_list<T> items) : items_(items), set_(true) {}

  // A set list without entries: written as [].
  static List Empty() { return List(std::vector<T>{}); }

  // A copy that is nil when this list has no entries, as a copy made by
  // appending the entries to a nil list.
  List CopyOrNil() const { return items_.empty() ? List() : List(items_); }

  bool IsNil() const { return !set_ && items_.empty(); }
  // Back to the nil state.
  void SetNil() {
    items_.clear();
    set_ = false;
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& front() { return items_.front(); }
  const T& front() const { return items_.front(); }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }

  void push_back(const T& v) {
    set_ = true;
    items_.push_back(v);
  }
  void push_back(T&& v) {
    set_ = true;
    items_.push_back(std::move(v));
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    set_ = true;
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  // Removes the entries; the list stays set.
  void clear() { items_.clear(); }
  iterator erase(const_iterator pos) { return items_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
  void reserve(std::size_t n) { items_.reserve(n); }

  // The entries as a vector. Adding through it also makes the list set.
  const std::vector<T>& items() const { return items_; }
  std::vector<T>& items() { return items_; }

  friend bool operator==(const List& a, const List& b) {
    return a.IsNil() == b.IsNil() && a.items_ == b.items_;
  }

 private:
  std::vector<T> items_;
  bool set_ = false;
};

}  // namespace harness::core
