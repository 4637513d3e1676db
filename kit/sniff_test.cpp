/*
 * Runs DetectContentType over small samples of each family, among them near misses such as
 * "<htmlx>", and then checks the exact edge of the 512-byte window.
 */
#include "kit/sniff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/text.h"

namespace kit {
namespace {

using namespace std::string_literals;

TEST(Sniff, KnownSignatures) {
  struct Case {
    std::string data;
    const char* want;
  };
  // Samples with a NUL inside carry the s suffix, since a std::string made from a plain literal
  // stops at the first NUL. The empty sample counts as text because it has no binary byte.
  for (const auto& c : std::vector<Case>{
           {"", "text/plain; charset=utf-8"},
           {"hello, 世界\n", "text/plain; charset=utf-8"},
           {"\n\t <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
           {"<html>", "text/html; charset=utf-8"},
           {"<htmlx>", "text/plain; charset=utf-8"},  // no tag end after the name
           {"<P class=a>", "text/html; charset=utf-8"},
           {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
           {"%PDF-1.7\n", "application/pdf"},
           {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
           {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
           {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
           {"\xFF\xD8\xFF\xE0", "image/jpeg"},
           {"GIF89a\x01\x00", "image/gif"},
           {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
           {"BM\x36\0\0\0"s, "image/bmp"},
           {"\0\0\1\0\1\0"s, "image/x-icon"},
           {"PK\x03\x04\x14\0"s, "application/zip"},
           {"\x1F\x8B\x08\0"s, "application/x-gzip"},
           {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
           {"MZ\x90\0\x03\0"s, "application/octet-stream"},
           {"\x7F" "ELF\x02\x01"s, "application/octet-stream"},
       }) {
    // Quote makes control and invalid bytes readable in a failure message.
    EXPECT_EQ(DetectContentType(c.data), c.want) << Quote(c.data);
  }
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  std::string text(512, 'a');
  EXPECT_EQ(DetectContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  // The NUL is at index 511, the last byte looked at; in the line above it is at index 512 and
  // goes unseen.
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + std::string(1, '\0')), "application/octet-stream");
}

}  // namespace
}  // namespace kit
