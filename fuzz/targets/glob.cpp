// The name patterns of the workspace searches: the first line is the
// pattern, the rest the path. A pattern that matches a path whole matches it.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "harness/tool/builtin/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string pattern(in.Line());
  std::string path(in.Rest());
  // The matcher backtracks over stars; bound the work of one input.
  if (pattern.size() > 256 || path.size() > 1024) return 0;
  harness::tool::builtin::GlobPattern glob(pattern);
  bool whole = glob.MatchWhole(path);
  bool match = glob.Match(path);
  if (whole && path.find('\\') == std::string::npos && !match) std::abort();
  if (match != harness::tool::builtin::matchGlob(pattern, path)) std::abort();
  return 0;
}
