// Text from bytes of an unknown character set, shared by the tools that
// read files, console output and web pages: valid UTF-8 as it is, other
// bytes through character-set detection (ICU) and conversion. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace harness::tool::builtin {

// The bytes as UTF-8 text. Empty input gives empty text; valid UTF-8 loses
// one leading byte-order mark. Other input: the detector's best candidate,
// except that a Latin single-byte guess (iso-8859-*, windows-125*) gives way
// to the first CJK candidate (gb*, big5, euc-*, shift*). The set's name
// chooses the decoder: GBK for gbk, gb2312 and hz-gb-2312, GB18030, UTF-16BE
// and UTF-16LE, else the encoding the WHATWG index gives the name. Errors:
//   "detect charset: empty result"   no candidate
//   "file is not valid UTF-8"        the detector names UTF-8
//   "detect charset: <cause>"        the detector failed (logged)
//   "unknown charset <name>"         no decoder for the name
//   "decode charset <name>: <cause>" the conversion failed (logged)
// Decoded text loses one leading byte-order mark too.
kit::Result<std::string> DecodeText(std::string_view bytes);

// The bytes decoded as GB18030; invalid sequences become U+FFFD.
kit::Result<std::string> DecodeGB18030(std::string_view bytes);

}  // namespace harness::tool::builtin
