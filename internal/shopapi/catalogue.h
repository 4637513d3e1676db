// The platform tool catalogue: one row per platform gateway tool, over nine
// platforms, compiled into the program. A row names the tool, the gateway
// platform and action it calls, its HTTP method, the title and usage note
// the model reads and its parameters. The catalogue also answers which HTTP
// method a gateway action takes. Everything here is immutable data or a pure
// function: safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace internal::shopapi {

// One argument of a tool: its name in the schema, which is also the query
// key sent upstream.
struct platformParam {
  std::string Name;
  std::string Description;
  bool Required = false;
};

// One catalogue row. Group and Platform hold the platform's name; an empty
// Method means "GET". A default is sent whenever the argument of its key is
// not given (a default whose key is no parameter is always sent).
struct platformToolSpec {
  std::string Name;
  std::string Group;
  std::string Platform;
  std::string Action;
  std::string Method;
  std::string Title;
  std::string Description;
  std::vector<platformParam> Params;
  std::map<std::string, std::string> Defaults;
};

// The rows, in catalogue order: Xiaohongshu, Instagram, TikTok, Weibo,
// Twitter, Reddit, LinkedIn, YouTube, Douyin. Each call gives its own copy.
std::vector<platformToolSpec> platformGatewaySpecs();
// The same rows without a copy: built on the first call, never changed.
const std::vector<platformToolSpec>& platformGatewayRows();

// The method of the first row whose platform and action equal the given ones
// exactly (case-sensitive, untrimmed), trimmed, "GET" when empty; "GET" when
// no row matches.
std::string PlatformActionHTTPMethod(std::string_view platform, std::string_view action);

}  // namespace internal::shopapi
