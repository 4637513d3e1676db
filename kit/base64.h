// Base64 in the standard alphabet of RFC 4648 (section 4) with "=" fill:
// the form of the account service's ciphers, of sealed secrets, of image
// data URLs and of the WebSocket handshake. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace kit {

// The bytes in Base64, filled with "=" to a whole quantum; no line breaks.
std::string Base64Encode(std::string_view bytes);

// The bytes of strict standard Base64: whole quanta of four characters of
// the alphabet, "=" only as the fill of the last one ("xx==" or "xxx="),
// nothing else (no white space, no line breaks, no URL-safe characters).
// The empty text is no bytes. Fails with "illegal base64 data at input byte
// N": N is the offset of the first character that does not belong, or the
// text's length when its last quantum is short.
kit::Result<std::string> Base64Decode(std::string_view text);

}  // namespace kit
