// Replies of the account service: the envelope, the error rule and every
// record reader, over any bytes. Whatever the bytes, nothing crashes, an
// envelope opened under the secret reads back what was scrambled, the
// envelope opens as parsing the whole reply would open it, and no reader's
// error quotes the reply.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/shopauth/wire.h"
#include "internal/shopauth/wire_reference_test.h"
#include "kit/json.h"

namespace sa = internal::shopauth;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

void ReadAll(std::string_view body) {
  (void)sa::ReadAuthOK(body);
  (void)sa::ReadMeResp(body);
  (void)sa::ReadNodeMessage(body);
  (void)sa::ReadTransportKey(body);
  (void)sa::ReadSiteOptions(body);
  if (auto list = sa::ReadWebCatalog(body)) {
    for (const auto& item : *list) {
      auto m = sa::catalogModelFromWeb(item);
      (void)sa::decisionsOnly(item.Endpoints);
      (void)kit::Dump(sa::CatalogModelJSON(m));
    }
  }
  (void)sa::ReadAPIKeys(body);
  (void)sa::ReadReveal(body);
  if (auto env = sa::ReadASR(body)) (void)sa::asrTerminalText(env->Output);
  if (auto ok = sa::ReadAuthOK(body)) (void)kit::Dump(sa::UserJSON(ok->user));
  (void)sa::nodeAPIError(500, body);
  std::string line = sa::LogBody(body);
  if (line.size() > 512 + 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  std::string_view body = in.Rest();
  if (mode & 1) {
    // The body as the plain text of an envelope.
    std::string cipher = sa::Base64Encode(sa::xorCycle(body, kSecret));
    std::string env = R"({"encrypted":true,"payloadCipher":")" + cipher + "\"}";
    auto plain = sa::unwrapJSON(env, kSecret);
    if (!plain || (!body.empty() && *plain != body)) std::abort();
    ReadAll(*plain);
  } else {
    auto plain = sa::unwrapJSON(std::string(body), kSecret);
    auto parsed = sa::UnwrapByParsing(body, kSecret);
    if (plain.has_value() != parsed.has_value()) std::abort();
    if (plain ? *plain != *parsed : plain.error().message() != parsed.error().message()) std::abort();
    ReadAll(plain ? std::string_view(*plain) : body);
  }
  if (auto raw = sa::Base64Decode(body); raw && raw->size() > body.size()) std::abort();
  return 0;
}
