// The pure parts of search-phrase planning and of the demand-insight
// filter: the planner's instructions, reading the model's answers (which
// may come inside a code fence), cleaning a phrase list, adding the target
// region, and the filter's user text and drop list. No state, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/customerfind/records.h"
#include "kit/error.h"

namespace app::customerfind {

// The phrase bound n and the lower bound asked of the model for a target
// count: n = min(14, ceil(max(t, 1) / 10) + 3), lo = max(3, n - 2).
struct PhraseBounds {
  int64_t n = 0;
  int64_t lo = 0;
};
PhraseBounds phraseBounds(int64_t target_count);

// The planner's instructions for a target count and region.
std::string KeywordPromptForTarget(int64_t target_count, std::string_view region);
// {"keywords": [...]} of an answer, exact repeats removed; an empty list
// fails with "keyword plan is empty".
kit::Result<std::vector<std::string>> ParseKeywordJSON(std::string_view answer);
// Repeats, echoes of the seed and phrases inside longer ones removed, the
// seed first when it is a keyword, at most n phrases.
kit::Result<std::vector<std::string>> RefineKeywordPlan(std::string_view seed, int64_t target_count,
                                                        const std::vector<std::string>& phrases);
std::vector<std::string> ApplyRegionToKeywords(const std::vector<std::string>& phrases, std::string_view region);
std::string searchKeywordWithRegion(std::string_view phrase, std::string_view region);
std::vector<std::string> StripUserInputFromKeywords(std::string_view seed, std::string_view region,
                                                    const std::vector<std::string>& phrases);
bool looksLikeDemandDescription(std::string_view text);
std::vector<std::string> dedupeExact(const std::vector<std::string>& phrases);
std::vector<std::string> dropKeywordsEchoingSeed(std::string_view seed, const std::vector<std::string>& phrases);
std::vector<std::string> dropContainedKeywords(std::string_view seed, const std::vector<std::string>& phrases);

// The hint answer without a surrounding fence, trimmed.
std::string NormalizeInsightHint(std::string_view answer);
// The filter's user text: the guidance, the region when given, and the
// page as a JSON list of {index, text}.
kit::Result<std::string> BuildInsightUserText(std::string_view hint, std::string_view region,
                                              const std::vector<Comment>& comments);
// {"drop": [...]} of an answer; a missing list is empty.
kit::Result<std::vector<int64_t>> ParseInsightDropJSON(std::string_view answer);
// The first position outside 0..n-1 fails.
kit::Status ValidateInsightDropIndexes(const std::vector<int64_t>& positions, size_t n);

}  // namespace app::customerfind
