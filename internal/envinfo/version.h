// The application's version record, compiled into the program. Every call
// parses the record anew; nothing is cached. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kit/error.h"

namespace internal::envinfo {

// "versionName" of the record ("0.2.3").
kit::Result<std::string> AppVersion();
// "versionCode" of the record (14).
kit::Result<int64_t> AppVersionCode();

// The reader behind both: version name and version code.
kit::Result<std::pair<std::string, int64_t>> loadVersion();

// Tests only: every reader parses this text in place of the compiled-in
// record, until it is called again with nullopt.
void OverrideVersionRecordForTesting(std::optional<std::string> record);

}  // namespace internal::envinfo
