// Content type of data judged from its first bytes, by the content-sniffing
// rules of the WHATWG MIME Sniffing standard as HTTP libraries apply them
// (the same table a Go server uses). Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kit {

// At most the first 512 bytes are considered. The result always names a
// type: "text/html; charset=utf-8", "text/plain; charset=utf-8",
// "application/pdf", "image/png", ..., or "application/octet-stream" when
// nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace kit
