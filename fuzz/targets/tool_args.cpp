// Tool argument decoding: one call's raw argument bytes into parameter
// records of the member types the built-in tools use.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/tool/builtin/args.h"

namespace {

using harness::tool::builtin::ArgFields;

struct FuzzItem {
  std::string id;
  std::optional<int64_t> count;
  // Binds each argument name to a member by reference, so the decoder writes straight into the
  // record. FuzzArgs uses this type both as a list element and as an optional member.
  void Fields(ArgFields& f) {
    f("id", id);
    f("count", count);
  }
};

// One member for each shape a tool parameter can take: optional, narrow signed and unsigned
// integers, list, map, nested record and free JSON.
struct FuzzArgs {
  std::string path;
  std::optional<int64_t> offset;
  int32_t limit = 0;
  uint16_t port = 0;
  bool replace_all = false;
  double timeout = 0;
  std::vector<std::string> globs;
  std::map<std::string, std::string> env;
  std::vector<FuzzItem> items;
  std::optional<FuzzItem> first;
  kit::JSON extra;
  void Fields(ArgFields& f) {
    f("path", path);
    f("offset", offset);
    f("limit", limit);
    f("port", port);
    f("replace_all", replace_all);
    f("timeout", timeout);
    f("globs", globs);
    f("env", env);
    f("items", items);
    f("first", first);
    f("extra", extra);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  FuzzArgs args;
  auto st = harness::tool::builtin::decodeArgs(raw, args);
  // Refused arguments are a normal outcome here; a refusal without a message is what aborts. The
  // decoded values themselves are not compared with anything.
  if (!st && st.error().message().empty()) std::abort();
  return 0;
}
