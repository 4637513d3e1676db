// Bytes: UTF-8 as it is, anything else through ICU's charset detector and
// converters, with the WHATWG label table choosing the decoder.
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>

#include "internal/doctext/detail.h"
#include "internal/doctext/doctext.h"
#include "kit/log.h"
#include "kit/text.h"

namespace internal::doctext {

namespace detail {

namespace {

constexpr std::string_view kCharsetBOM = "\xEF\xBB\xBF";

// Folds case and turns "_" into "-", so "Shift_JIS" and "shift-jis" compare equal.
std::string NormalizeCharset(std::string_view name) {
  std::string out = kit::AsciiLower(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

struct CharsetDetectorDeleter {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};
struct CharsetConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// The WHATWG Encoding Standard's labels, each with the ICU converter of its
// encoding ("" for the replacement encoding).
struct CharsetLabels {
  std::string_view converter;
  std::initializer_list<std::string_view> labels;
};
// Searched from the top, and the first match wins. A converter may differ from the label:
// "iso-8859-1" and "ascii" give windows-1252, so byte 0x80 decodes to the euro sign and not to a
// control character.
const CharsetLabels kCharsetIndex[] = {
    {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {"ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {"ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {"ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
      "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
      "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"GB18030", {"gb18030"}},
    {"Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"windows-949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    {"", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", {"x-user-defined"}},
};

const kit::Error kCharsetUnknownLabel("unknown encoding label");

}  // namespace

// The prefixes take in whole families, so iso-8859-5 and windows-1251, both Cyrillic, count as
// well.
bool LatinCharset(std::string_view name) {
  std::string lower = kit::AsciiLower(name);
  return kit::HasPrefix(lower, "iso-8859") || kit::HasPrefix(lower, "windows-125");
}

// "gb" may stand anywhere, which covers GBK, GB18030 and hz-gb-2312. ISO-2022-JP and windows-949
// do not match, so PickCharset does not prefer them.
bool CJKCharset(std::string_view name) {
  std::string n = NormalizeCharset(name);
  return n.find("gb") != std::string::npos || kit::HasPrefix(n, "big5") || kit::HasPrefix(n, "euc-") ||
         kit::HasPrefix(n, "shift");
}

// Takes the first candidate, unless that is a Latin one and a CJK one follows: then the first CJK
// one wins, whatever its confidence. Single-byte charsets give a meaning to nearly any byte, so a
// Latin guess is weak evidence. With ISO-8859-1 at 40 and Big5 at 10 the result is Big5. An empty
// list gives an empty name, which Bytes reports as an error.
Candidate PickCharset(const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return {};
  if (LatinCharset(candidates.front().name)) {
    for (const auto& c : candidates) {
      if (CJKCharset(c.name)) return c;
    }
  }
  return candidates.front();
}

// Some fixed names are tried before the table because they differ from it: gb-18030 is no label
// there, and hz-gb-2312 would give the replacement encoding instead of GBK. An empty string is a
// success that Decode understands, so callers must test the Result and not the text.
kit::Result<std::string> EncodingForCharset(const std::string& name) {
  std::string n = NormalizeCharset(name);
  if (n == "gbk" || n == "gb2312" || n == "hz-gb-2312") return std::string("GBK");
  if (n == "gb18030" || n == "gb-18030") return std::string("GB18030");
  if (n == "utf-16be") return std::string("UTF-16BE");
  if (n == "utf-16le") return std::string("UTF-16LE");
  std::string label(kit::TrimSpace(n));
  for (const auto& entry : kCharsetIndex) {
    for (std::string_view l : entry.labels) {
      if (l == label) return std::string(entry.converter);
    }
  }
  kit::Log("lookup charset {}: {}", name, kCharsetUnknownLabel.message());
  return kit::Fail(kit::Wrap(kCharsetUnknownLabel, "lookup charset {}", name));
}

kit::Result<std::string> Decode(std::string_view data, const std::string& converter) {
  if (data.empty()) return std::string();
  // The whole input, whatever its length, becomes a single U+FFFD.
  if (converter.empty()) return std::string("\xEF\xBF\xBD");  // the replacement encoding
  if (converter == "x-user-defined") {
    std::string out;
    out.reserve(data.size());
    // Bytes 0x80 to 0xFF become U+F780 to U+F7FF: 0xFF gives 0xF780 + 0x7F. The unsigned type
    // matters, since a signed char would make those bytes negative and send them down the ASCII
    // branch.
    for (unsigned char c : data) kit::AppendRune(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, CharsetConverterDeleter> from(ucnv_open(converter.c_str(), &status));
  if (U_FAILURE(status)) return kit::Failf("open converter {}: {}", converter, u_errorName(status));
  std::unique_ptr<UConverter, CharsetConverterDeleter> to(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status)) return kit::Failf("open converter UTF-8: {}", u_errorName(status));
  // Converted in pieces through a small pivot buffer, so that a large input
  // never needs a UTF-16 copy of itself; invalid input becomes U+FFFD.
  std::string out;
  out.reserve(data.size() + data.size() / 2);
  UChar pivot[4096];
  // These two mark the UTF-16 units that are decoded but not yet written out. They live outside
  // the loop because an overflow can leave units here for the next pass; resetting them would lose
  // text.
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  const char* source = data.data();
  const char* source_end = data.data() + data.size();
  char chunk[64 * 1024];
  // first is ICU's reset flag: a reset on a later pass would drop the converters' state in the
  // middle of the text. The true after it is the flush flag, correct on each pass because
  // source_end is the end of all input.
  for (bool first = true;; first = false) {
    char* target = chunk;
    // The overflow code of the last pass counts as a failure, and ICU returns at once when it is
    // handed one.
    status = U_ZERO_ERROR;
    ucnv_convertEx(to.get(), from.get(), &target, chunk + sizeof chunk, &source, source_end, pivot, &pivot_source,
                   &pivot_target, pivot + std::size(pivot), first, true, &status);
    // Appended before the status is looked at, because an overflow means that chunk is full of
    // good output. 150 KiB of output takes three passes, two of them ending in overflow.
    out.append(chunk, static_cast<size_t>(target - chunk));
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(status)) return kit::Failf("convert from {}: {}", converter, u_errorName(status));
    return out;
  }
}

}  // namespace detail

// Valid UTF-8 skips detection; other input goes through the detector, PickCharset,
// EncodingForCharset and Decode in turn, and a failure in any of them ends the call. Empty input
// is empty text, not an error.
kit::Result<std::string> Bytes(std::string_view data) {
  using namespace detail;
  if (data.empty()) return std::string();
  if (kit::ValidUTF8(data)) {
    if (kit::HasPrefix(data, kCharsetBOM)) data.remove_prefix(kCharsetBOM.size());
    return std::string(data);
  }

  std::vector<Candidate> candidates;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, CharsetDetectorDeleter> det(ucsdet_open(&status));
  // ICU's filter would drop text between angle brackets as markup; with it off, the detector
  // judges those bytes too.
  if (U_SUCCESS(status)) ucsdet_enableInputFilter(det.get(), false);
  // The detector takes a 32-bit length; beyond that it sees a prefix.
  int32_t seen = static_cast<int32_t>(std::min<size_t>(data.size(), INT32_MAX));
  // ICU keeps the pointer and does not copy, so data must stay alive until the matches have been
  // read.
  if (U_SUCCESS(status)) ucsdet_setText(det.get(), data.data(), seen, &status);
  int32_t count = 0;
  const UCharsetMatch** matches = nullptr;
  // The matches belong to det and end with it, so they must be read while it is open.
  if (U_SUCCESS(status)) matches = ucsdet_detectAll(det.get(), &count, &status);
  if (U_FAILURE(status)) {
    kit::Error cause(u_errorName(status));
    kit::Log("detect charset: {}", cause.message());
    return kit::Fail(kit::Wrap(cause, "detect charset"));
  }
  for (int32_t i = 0; i < count; ++i) {
    UErrorCode st = U_ZERO_ERROR;
    Candidate c;
    if (const char* name = ucsdet_getName(matches[i], &st); U_SUCCESS(st) && name) c.name = name;
    if (const char* lang = ucsdet_getLanguage(matches[i], &st); U_SUCCESS(st) && lang) c.language = lang;
    c.confidence = ucsdet_getConfidence(matches[i], &st);
    candidates.push_back(std::move(c));
  }

  Candidate chosen = PickCharset(candidates);
  if (chosen.name.empty()) return kit::Fail("detect charset: empty result");
  // The bytes have already failed the UTF-8 check, so this guess means damaged UTF-8, which is
  // refused and not patched with U+FFFD.
  if (kit::AsciiLower(chosen.name) == "utf-8") return kit::Fail("file is not valid UTF-8");
  auto converter = EncodingForCharset(chosen.name);
  // Not logged here, because EncodingForCharset has logged it; Decode does not log, so its failure
  // is logged below.
  if (!converter) return kit::Fail(converter.error());
  auto text = Decode(data, *converter);
  if (!text) {
    kit::Log("decode charset {}: {}", chosen.name, text.error().message());
    return kit::Fail(kit::Wrap(text.error(), "decode charset {}", chosen.name));
  }
  // UTF-16 input that starts with FF FE gets here with its mark converted to these three bytes,
  // since the UTF-16LE converter keeps it.
  constexpr std::string_view kDecodedBOM = "\xEF\xBB\xBF";  // U+FEFF
  if (kit::HasPrefix(*text, kDecodedBOM)) text->erase(0, kDecodedBOM.size());
  return text;
}

}  // namespace internal::doctext
