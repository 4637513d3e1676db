// Next run times of scheduled tasks: five-field cron expressions read in an
// IANA time zone, and one-off RFC 3339 instants. Pure functions over the
// system's time-zone database; safe from any thread.
#pragma once

#include <string_view>

#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::schedule {

inline constexpr std::string_view kKindCron = "cron";
inline constexpr std::string_view kKindOnceAt = "once_at";

// The first run of the schedule after from, in UTC. For "cron" that is the
// first matching minute strictly after from, in the zone, looking five years
// ahead; local times that a spring-forward gap skips never match, and a
// minute repeated by a fall-back overlap runs at its first occurrence only.
// For "once_at" it is the instant itself, past or not.
kit::Result<kit::Time> NextRunAt(std::string_view kind, std::string_view expr, std::string_view timezone,
                                 const kit::Time& from);

}  // namespace harness::schedule
