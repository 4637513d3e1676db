// One HTTP request as handlers see it: method, decoded path, query, headers,
// cookies, body and the path parameters of the matched route. A Request is
// owned by one exchange and used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"

namespace internal::httpx {

struct Header {
  std::string name;
  std::string value;
};

// A request body kept on disk: the server writes a large form body to an
// unnamed temporary file as it arrives, instead of holding it in memory.
// The file goes when the last reference does.
class BodyFile {
 public:
  BodyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

class Request {
 public:
  std::string method;
  std::string target;    // as sent: raw path and query
  std::string raw_path;  // percent-encoded path, without the query
  std::string path;      // decoded path
  std::string query;     // raw query, without "?"
  std::vector<Header> headers;
  std::string body;  // empty when the body is in body_file
  std::shared_ptr<const BodyFile> body_file;
  std::optional<uint64_t> content_length;  // declared length, when sent
  std::string remote;                      // peer address
  // Ends when the client goes away or the server shuts down.
  kit::Context ctx = kit::Context::Background();
  // Path parameters of the matched route (":id", "*filepath").
  std::map<std::string, std::string, std::less<>> params;

  // The whole body: body, or what body_file holds ("" when it cannot be
  // read), for a handler that reads bodies whole.
  std::string BodyText() const;
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
  // The first cookie of that name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The first value of a query parameter, decoded.
  std::optional<std::string> Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  // The value of a path parameter, "" when absent.
  std::string Param(std::string_view name) const;
};

// Splits a request target into raw path and query and decodes the path.
// Returns false when the percent-encoding is broken.
bool ParseTarget(std::string_view target, std::string& raw_path, std::string& path, std::string& query);
// Percent-decoding; with plus_as_space "+" becomes a space (query strings).
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);
// Query-string parsing as forms do: pairs in order, decoded.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

}  // namespace internal::httpx
