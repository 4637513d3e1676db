/*
 * Draws random bytes from the kernel and writes them as hexadecimal text, which together make the
 * record identifiers.
 */
#include "kit/id.h"

#include <sys/random.h>

#include <cerrno>

#include "kit/log.h"

namespace kit {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      FatalLine("getrandom failed");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string NewID() { return HexEncode(RandomBytes(16)); }

}  // namespace kit
