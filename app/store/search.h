// Helpers that the repositories of app.db and the workspace services share:
// the name filter of the file library and the knowledge base, plain text and
// snippets for content searches, the stored time text and LIKE escaping.
// All are pure functions (parseRequiredTime logs its failure).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/timefmt.h"

namespace re2 {
class RE2;
}

namespace app::store {

// A parsed name filter. Regexp absent: every name passes. SQL empty: the
// filter cannot run in the database. A glob ("*.pdf") has both, a regexp
// ("/report/") only Regexp, the empty filter neither.
struct ArchiveNamePattern {
  std::shared_ptr<const re2::RE2> Regexp;
  // Lower-cased text for "lower(name) GLOB ?", each "[" written "[[]".
  std::string SQL;

  bool Match(std::string_view name) const;
  // The expression's text, for tests and logs ("" without one).
  std::string RegexpText() const;
};

// "name pattern: <cause>" when the expression does not compile.
kit::Result<ArchiveNamePattern> ParseArchiveNamePattern(std::string_view pattern);

// Tags removed (each one becomes a blank), character references decoded as
// HTML does, runs of white space joined into single blanks, no blank at
// either end.
std::string PlainText(std::string_view html);

// The snippet of the first text whose plain text holds the trimmed query;
// "" for a blank query or when none does.
std::string BestSnippet(std::string_view query, const std::vector<std::string>& texts);

// The names, each once and in the order of first match, of the pairs whose
// plain text holds the trimmed query. A pair is (name, stored text).
std::vector<std::string> HitFields(std::string_view query,
                                   const std::vector<std::pair<std::string, std::string>>& fields);

// See kit/snippet.h: the code-point position of part in text without regard
// to case, and the snippet around the first hit.
int64_t indexFold(std::string_view text, std::string_view part);
std::string snippetAround(std::string_view text, std::string_view query);

// The stored time text: "" for the zero time, otherwise UTC RFC 3339 with
// trailing zeros of the fraction dropped.
std::string formatTime(const kit::Time& t);
// Parses a stored time; a failure (the empty text included) is logged and
// returned as "parse <label> <quoted text>: <cause>".
kit::Result<kit::Time> parseRequiredTime(std::string_view text, std::string_view label);
// Backslash, "%" and "_" escaped with a backslash, for LIKE ... ESCAPE '\'.
std::string escapeLike(std::string_view s);

}  // namespace app::store
