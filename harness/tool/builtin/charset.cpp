#include "harness/tool/builtin/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "kit/log.h"
#include "kit/text.h"

namespace harness::tool::builtin {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string_view DropBOM(std::string_view s) {
  if (kit::HasPrefix(s, kBOM)) s.remove_prefix(kBOM.size());
  return s;
}

std::string Normalize(std::string_view name) {
  std::string out = kit::AsciiLower(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

bool LatinSingleByte(const std::string& name) {
  return kit::HasPrefix(name, "iso-8859") || kit::HasPrefix(name, "windows-125");
}

bool CJK(const std::string& name) {
  return name.find("gb") != std::string::npos || kit::HasPrefix(name, "big5") || kit::HasPrefix(name, "euc-") ||
         kit::HasPrefix(name, "shift");
}

struct DetectorDeleter {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};
struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// The converter name for an encoding label, by the WHATWG encoding index
// (limited to the labels a detector can name). "" for the replacement
// encoding, nothing for a label the index does not know.
std::optional<std::string> WhatwgConverter(const std::string& label) {
  struct Entry {
    std::string_view label;
    std::string_view converter;
  };
  static constexpr Entry kIndex[] = {
      {"shift-jis", "Shift_JIS"},       {"shift_jis", "Shift_JIS"},     {"sjis", "Shift_JIS"},
      {"ms932", "Shift_JIS"},           {"windows-31j", "Shift_JIS"},   {"euc-jp", "EUC-JP"},
      {"iso-2022-jp", "ISO-2022-JP"},   {"euc-kr", "windows-949"},      {"ks-c-5601-1987", "windows-949"},
      {"big5", "Big5-HKSCS"},           {"big5-hkscs", "Big5-HKSCS"},   {"iso-2022-cn", ""},
      {"iso-2022-kr", ""},              {"iso-2022-cn-ext", ""},        {"iso-8859-1", "windows-1252"},
      {"iso-8859-2", "ISO-8859-2"},     {"iso-8859-3", "ISO-8859-3"},   {"iso-8859-4", "ISO-8859-4"},
      {"iso-8859-5", "ISO-8859-5"},     {"iso-8859-6", "ISO-8859-6"},   {"iso-8859-7", "ISO-8859-7"},
      {"iso-8859-8", "ISO-8859-8"},     {"iso-8859-8-i", "ISO-8859-8"}, {"iso-8859-9", "windows-1254"},
      {"iso-8859-10", "ISO-8859-10"},   {"iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "ISO-8859-14"},
      {"iso-8859-15", "ISO-8859-15"},   {"iso-8859-16", "ISO-8859-16"}, {"windows-1250", "windows-1250"},
      {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"}, {"windows-1253", "windows-1253"},
      {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"}, {"windows-1256", "windows-1256"},
      {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"}, {"koi8-r", "KOI8-R"},
      {"koi8-u", "KOI8-U"},             {"utf-16", "UTF-16LE"},         {"gbk", "GBK"},
      {"gb2312", "GBK"},                {"gb18030", "GB18030"},
  };
  for (const auto& e : kIndex) {
    if (e.label == label) return std::string(e.converter);
  }
  return std::nullopt;
}

// Converts with ICU; invalid input becomes U+FFFD.
kit::Result<std::string> Convert(std::string_view bytes, const char* converter) {
  if (bytes.empty()) return std::string();
  if (bytes.size() > INT32_MAX / 2) return kit::Fail("input too large");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> conv(ucnv_open(converter, &status));
  if (U_FAILURE(status)) return kit::Failf("open converter {}: {}", converter, u_errorName(status));
  // Each input byte gives at most two UTF-16 units.
  std::vector<UChar> wide(bytes.size() * 2 + 4);
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return kit::Failf("convert from {}: {}", converter, u_errorName(status));
  std::string out(static_cast<size_t>(n) * 3 + 4, '\0');
  int32_t len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return kit::Failf("convert from {}: {}", converter, u_errorName(status));
  out.resize(static_cast<size_t>(len));
  return out;
}

kit::Result<std::string> Decode(std::string_view bytes, const std::string& name) {
  std::optional<std::string> converter;
  if (name == "gbk" || name == "gb2312" || name == "hz-gb-2312") {
    converter = "GBK";
  } else if (name == "gb18030" || name == "gb-18030") {
    converter = "GB18030";
  } else if (name == "utf-16be") {
    converter = "UTF-16BE";
  } else if (name == "utf-16le") {
    converter = "UTF-16LE";
  } else {
    converter = WhatwgConverter(name);
    if (!converter) return kit::Failf("unknown charset {}", name);
  }
  if (converter->empty()) return std::string("\xEF\xBF\xBD");  // the replacement encoding
  auto text = Convert(bytes, converter->c_str());
  if (!text) {
    kit::Log("decode charset {}: {}", name, text.error().message());
    return kit::Fail(kit::Wrap(text.error(), "decode charset {}", name));
  }
  return std::string(DropBOM(*text));
}

}  // namespace

kit::Result<std::string> DecodeText(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  if (kit::ValidUTF8(bytes)) return std::string(DropBOM(bytes));
  if (bytes.size() > INT32_MAX) return kit::Fail("detect charset: input too large");

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorDeleter> det(ucsdet_open(&status));
  int32_t count = 0;
  const UCharsetMatch** matches = nullptr;
  if (U_SUCCESS(status)) ucsdet_setText(det.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_SUCCESS(status)) matches = ucsdet_detectAll(det.get(), &count, &status);
  if (U_FAILURE(status)) {
    kit::Error cause(u_errorName(status));
    kit::Log("detect charset: {}", cause.message());
    return kit::Fail(kit::Wrap(cause, "detect charset"));
  }
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    UErrorCode st = U_ZERO_ERROR;
    const char* name = ucsdet_getName(matches[i], &st);
    if (U_SUCCESS(st) && name != nullptr) names.emplace_back(name);
  }
  if (names.empty()) return kit::Fail("detect charset: empty result");

  std::string chosen = names.front();
  if (LatinSingleByte(Normalize(chosen))) {
    for (const auto& n : names) {
      if (CJK(Normalize(n))) {
        chosen = n;
        break;
      }
    }
  }
  if (kit::AsciiLower(chosen) == "utf-8") return kit::Fail("file is not valid UTF-8");
  return Decode(bytes, Normalize(chosen));
}

kit::Result<std::string> DecodeGB18030(std::string_view bytes) { return Convert(bytes, "GB18030"); }

}  // namespace harness::tool::builtin
