// The routes' views of the Douyin research records: downloads with their
// history and settings, extracted copies and saved analyses. Pure functions,
// safe from any thread.
#pragma once

#include <string>

#include "app/douyin/downloads.h"
#include "app/store/douyin_analysis.h"
#include "app/store/douyin_downloads.h"
#include "kit/json.h"

namespace app::view {

kit::OrderedJSON DouyinDownload(const store::DouyinDownload& d);
kit::OrderedJSON DouyinDownloadHistory(const store::DouyinDownloadHistory& h);
kit::OrderedJSON DouyinDownloadSettings(const douyin::DownloadSettings& s);

// A copy without its text, keys in byte order.
kit::JSON DouyinCopy(const store::DouyinCopy& c);

// An analysis embeds its stored JSON texts as they are, so its views are
// JSON texts, keys in byte order; a part never stored is written null. The
// summary is what a list shows: the author, the video count and the times.
std::string DouyinAnalysisSummary(const store::DouyinAnalysis& a);
std::string DouyinAnalysis(const store::DouyinAnalysis& a);

}  // namespace app::view
