/*
 * Checks the Base64 functions in three ways: fixed pairs of bytes and text, a comparison with
 * OpenSSL's encoder that also decodes each text back, and a table of texts that the decoder must
 * take or refuse with an exact offset.
 */
#include "kit/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

namespace kit {
namespace {

TEST(Base64, EncodesTheStandardAlphabetWithFill) {
  struct Case {
    std::string bytes, text;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"f", "Zg=="},
           {"fo", "Zm8="},
           {"foo", "Zm9v"},
           {"foob", "Zm9vYg=="},
           {"fooba", "Zm9vYmE="},
           {"foobar", "Zm9vYmFy"},
           {"\xFB\xFF", "+/8="},
           {std::string("\0", 1), "AA=="},
           {"\xFF\xFF\xFF", "////"},
       }) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.text;
  }
}

// Every byte value at every place of a quantum, and every length of a last
// quantum: the text is OpenSSL's block encoding and decodes back.
TEST(Base64, EncodesAsOpenSSLAndDecodesBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (size_t start = 0; start < 3; ++start) {
    // The three starts move the byte values through the three places of a quantum. The step is 1
    // up to length 8 and then grows, which covers each remainder by 3 without trying all lengths.
    for (size_t len = 0; start + len <= all.size(); len += 1 + len / 8) {
      std::string bytes = all.substr(start, len);
      std::string want(4 * ((bytes.size() + 2) / 3), '\0');
      // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator; the
      // count it returns leaves that NUL out.
      int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      want.resize(static_cast<size_t>(n));
      std::string text = Base64Encode(bytes);
      ASSERT_EQ(text, want) << start << "+" << len;
      auto back = Base64Decode(text);
      ASSERT_TRUE(back) << text << ": " << back.error().message();
      EXPECT_EQ(*back, bytes) << text;
    }
  }
}

TEST(Base64, DecodesStrictlyAndNamesTheFirstWrongByte) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: an error
    std::string err;
  };
  // The offset depends on which check comes first. "YWJj\n" has a good first quantum and a short
  // second one, so it reports its length, 5. In "YQ==\r\n" the first quantum is no longer the
  // last, so its "=" at 2 fails before the short tail is reached. The row with a NUL gives its
  // length, since the literal would otherwise end there.
  for (const auto& c : std::vector<Case>{
           {"", "", ""},
           {"YQ==", "a", ""},
           {"YWI=", "ab", ""},
           {"YWJj", "abc", ""},
           {"+/8=", "\xFB\xFF", ""},
           // The fill bits are not checked.
           {"YR==", "a", ""},
           {"YQ", std::nullopt, "illegal base64 data at input byte 2"},
           {"=", std::nullopt, "illegal base64 data at input byte 1"},
           {"YWJj\n", std::nullopt, "illegal base64 data at input byte 5"},
           {"Y===", std::nullopt, "illegal base64 data at input byte 1"},
           {"====", std::nullopt, "illegal base64 data at input byte 0"},
           {"YQ==YQ==", std::nullopt, "illegal base64 data at input byte 2"},
           {"YW=j", std::nullopt, "illegal base64 data at input byte 2"},
           {"YW-j", std::nullopt, "illegal base64 data at input byte 2"},
           {"YW_j", std::nullopt, "illegal base64 data at input byte 2"},
           {"%%%%", std::nullopt, "illegal base64 data at input byte 0"},
           {" YQ=", std::nullopt, "illegal base64 data at input byte 0"},
           {"YQ==\r\n", std::nullopt, "illegal base64 data at input byte 2"},
           {std::string("YQ\0=", 4), std::nullopt, "illegal base64 data at input byte 2"},
       }) {
    auto got = Base64Decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err) << c.text;
    }
  }
}

}  // namespace
}  // namespace kit
