// The versions of records that a form saves whole. A save may name the
// version it edits (the record's updated_at as the caller read it, or the
// record's content where it keeps no time); a save of an older version is
// refused, so that it cannot write over a change made meanwhile. A save that
// names no version is not checked. The caller holds the record's write lock
// from the check to its write. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>

#include "kit/error.h"
#include "kit/timefmt.h"

namespace kit {

// A save named a version older than the stored one (kind kConflict).
inline const Error ErrStaleVersion(ErrorKind::kConflict, "the record was changed elsewhere");

// Refuses a save whose version is not the stored one. Times compare as
// instants, whatever text they were read from.
template <typename Version>
Status CheckVersion(const std::optional<Version>& edits, const Version& stored) {
  if (edits && !(*edits == stored)) return Fail(ErrStaleVersion);
  return {};
}

// The updated_at of a save: now, but later than the stored one when the
// clock has not passed it (a coarse clock, two saves in one tick, a clock
// set back), so that every save gives the record a version of its own and
// a version never comes back.
inline Time NextStamp(const Time& stored, const Time& now) {
  if (now > stored) return now;
  return stored.Add(std::chrono::nanoseconds(1));
}

}  // namespace kit
