// The cron parser of scheduled tasks: the first line is the kind, the second
// the time zone, the rest the expression. A next run is strictly after the
// start (cron) and never fails in another way than by an error.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "harness/schedule/next.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t pick = in.Byte();
  std::string_view kind = pick % 4 == 0 ? harness::schedule::kKindOnceAt : harness::schedule::kKindCron;
  // Mostly zones that exist, so that the expression is what gets read.
  static const char* const kZones[] = {"UTC", "Asia/Shanghai", "America/New_York", "Europe/London", ""};
  std::string zone = kZones[(pick / 4) % 5];
  if (zone.empty()) zone = std::string(in.Line());
  std::string expr(in.Rest());
  // Zone names name files of the zone database; keep them to its form.
  if (zone.find("..") != std::string::npos || (!zone.empty() && zone[0] == '/')) return 0;
  kit::Time from = kit::Time::FromInstant(kit::Time::Nanos(std::chrono::seconds(1700000000)), 0);
  auto next = harness::schedule::NextRunAt(kind, expr, zone, from);
  if (next && kind == harness::schedule::kKindCron && !(from < *next)) std::abort();
  return 0;
}
