// MessageList: the visible conversation of an instance. It reads and changes
// like List<Message>. An instance rebuilt from the store may start with its
// messages not read yet, holding the function that reads them (Defer): the
// first use of the list, of any kind, reads them, so every reader sees the
// stored conversation whether it was read before or not. Same thread rules
// as List: the instance's lock guards the list, and the deferred read runs
// under that lock.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "harness/core/list.h"
#include "harness/core/message.h"

namespace harness::core {

class MessageList {
 public:
  using value_type = Message;
  using iterator = List<Message>::iterator;
  using const_iterator = List<Message>::const_iterator;
  // Reads the stored messages; called at most once, on first use.
  using Reader = std::function<List<Message>()>;

  MessageList() = default;  // nil
  // Explicit, so that a choice between a MessageList and a List reads as
  // the List.
  explicit MessageList(List<Message> list) : list_(std::move(list)) {}
  explicit MessageList(std::vector<Message> items) : list_(std::move(items)) {}
  MessageList(const MessageList& other) : list_(other.get()) {}
  MessageList(MessageList&& other) noexcept = default;
  MessageList& operator=(const MessageList& other) {
    if (this != &other) Assign(other.get());
    return *this;
  }
  MessageList& operator=(MessageList&& other) noexcept = default;
  MessageList& operator=(List<Message> list) {
    Assign(std::move(list));
    return *this;
  }
  MessageList& operator=(std::vector<Message> items) {
    Assign(List<Message>(std::move(items)));
    return *this;
  }
  MessageList& operator=(std::initializer_list<Message> items) {
    Assign(List<Message>(items));
    return *this;
  }

  // A set list without entries: written as [].
  static MessageList Empty() { return MessageList(List<Message>::Empty()); }

  // Leaves the messages unread until the list is first used; what the list
  // held before is dropped.
  void Defer(Reader read) {
    list_.SetNil();
    read_ = std::move(read);
  }
  // Whether the deferred messages are still unread. Reads nothing.
  bool Deferred() const { return static_cast<bool>(read_); }

  // The messages as a List, read first when deferred.
  const List<Message>& list() const { return get(); }
  List<Message>& list() { return get(); }
  operator const List<Message>&() const { return get(); }  // NOLINT: implicit on purpose
  operator List<Message>&() { return get(); }              // NOLINT: implicit on purpose

  bool IsNil() const { return get().IsNil(); }
  void SetNil() {
    read_ = nullptr;
    list_.SetNil();
  }
  List<Message> CopyOrNil() const { return get().CopyOrNil(); }

  bool empty() const { return get().empty(); }
  std::size_t size() const { return get().size(); }
  iterator begin() { return get().begin(); }
  iterator end() { return get().end(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  Message& operator[](std::size_t i) { return get()[i]; }
  const Message& operator[](std::size_t i) const { return get()[i]; }
  Message& front() { return get().front(); }
  const Message& front() const { return get().front(); }
  Message& back() { return get().back(); }
  const Message& back() const { return get().back(); }

  void push_back(const Message& v) { get().push_back(v); }
  void push_back(Message&& v) { get().push_back(std::move(v)); }
  template <typename... Args>
  Message& emplace_back(Args&&... args) {
    return get().emplace_back(std::forward<Args>(args)...);
  }
  void clear() { get().clear(); }
  iterator erase(const_iterator pos) { return get().erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return get().erase(first, last); }
  void reserve(std::size_t n) { get().reserve(n); }

  const std::vector<Message>& items() const { return get().items(); }
  std::vector<Message>& items() { return get().items(); }

  friend bool operator==(const MessageList& a, const MessageList& b) { return a.get() == b.get(); }
  friend bool operator==(const MessageList& a, const List<Message>& b) { return a.get() == b; }

 private:
  void Assign(List<Message> list) {
    read_ = nullptr;
    list_ = std::move(list);
  }
  List<Message>& get() const {
    if (read_) {
      Reader read = std::move(read_);
      read_ = nullptr;
      list_ = read();
    }
    return list_;
  }

  mutable List<Message> list_;
  mutable Reader read_;
};

}  // namespace harness::core
