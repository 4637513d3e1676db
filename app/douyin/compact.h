// The compact forms in which agents read Douyin data: flat objects with
// snake_case keys, strings trimmed and left out when blank, counters always
// present, and no media address (avatar, cover, play address, pictures).
// Each takes a record as the payload readers give it (payload.h). Pure
// functions, safe from any thread.
#pragma once

#include "kit/json.h"

namespace app::douyin {

kit::JSON compactAuthor(const kit::OrderedJSON& author);
kit::JSON compactWork(const kit::OrderedJSON& video);
// The work of a detail with the "extra" built from its aweme part.
kit::JSON compactVideoInfo(const kit::OrderedJSON& video, const kit::OrderedJSON& aweme);
kit::JSON compactHotItem(const kit::OrderedJSON& item);
kit::JSON compactSearchUser(const kit::OrderedJSON& creator);
kit::JSON compactVideoComment(const kit::OrderedJSON& comment);

// Entries trimmed, blank ones dropped, in order.
kit::JSON compactStrings(const kit::OrderedJSON& list);
// {name, value} pairs, the name as stored.
kit::JSON namedValues(const kit::OrderedJSON& list);
// One {items, name?} per stored trend.
kit::JSON workTrendMaps(const kit::OrderedJSON& list);

// Members of a record read by the payload readers; zero when absent.
int64_t IntOf(const kit::OrderedJSON& rec, std::string_view key);
double FloatOf(const kit::OrderedJSON& rec, std::string_view key);
bool BoolOf(const kit::OrderedJSON& rec, std::string_view key);
// Puts the trimmed text of rec[key] under out[as] when it is not blank.
void PutText(kit::JSON& out, std::string_view as, const kit::OrderedJSON& rec, std::string_view key);

}  // namespace app::douyin
