// The name filters of the library and knowledge lists: the first line is
// the filter (a glob, or /regexp/), the rest a name. A glob matches its own
// text as a name.
#include <cstdlib>
#include <string>

#include "app/store/search.h"
#include "fuzz/fuzz.h"
#include "kit/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string filter(in.Line());
  std::string name(in.Rest());
  auto p = app::store::ParseArchiveNamePattern(filter);
  if (!p) return 0;
  (void)p->Match(name);
  std::string_view glob = kit::TrimSpace(filter);
  bool regexp = glob.size() >= 2 && glob.front() == '/' && glob.back() == '/';
  if (!regexp && !p->Match(glob)) std::abort();
  return 0;
}
