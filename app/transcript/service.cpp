// The transcript service and its address splitter.
#include "app/transcript/service.h"

#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::transcript {

namespace {

// A scheme must begin with a letter; digits, "+", "-" and "." are accepted only after it.
bool transcriptSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool transcriptHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The address as far as a log line may show it: up to its query or fragment.
std::string_view transcriptLoggable(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

kit::Result<URLParts> SplitURL(std::string_view s) {
  for (char c : s) {
    // char may be signed, so without the cast a UTF-8 byte such as 0xE4 would be negative, fall
    // below 0x20 and be refused as a control character.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return kit::Fail("invalid control character in URL");
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that the two digits are never read past the end: in "a%4" the
    // "%" is at 1, and 1 + 2 reaches the size 3, which fails.
    if (i + 2 >= s.size() || !transcriptHex(s[i + 1]) || !transcriptHex(s[i + 2])) {
      return kit::Fail("invalid URL escape");
    }
  }
  URLParts parts;
  std::string_view rest = s;
  // scheme ":" when the text before the first ":" holds none of "/?#".
  size_t colon = rest.find(':');
  size_t delim = rest.find_first_of("/?#");
  // In "a/b:c" the slash comes before the colon, so there is no scheme. "host.example:80" has no
  // such delimiter and reads as scheme "host.example".
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return kit::Fail("missing protocol scheme");
    for (size_t i = 0; i < scheme.size(); ++i) {
      if (!transcriptSchemeChar(scheme[i], i == 0)) return kit::Fail("first path segment in URL cannot contain colon");
    }
    parts.Scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (kit::HasPrefix(rest, "//")) {
    parts.HasAuthority = true;
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // The last "@" ends the user part, so "a@b@host" gives "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
    // "]". The brackets stay in the host: "[::1]:80" gives "[::1]".
    if (kit::HasPrefix(authority, "[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return kit::Fail("missing ']' in host");
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return kit::Fail("invalid port after host");
        port = after.substr(1);
      }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    // An empty port passes, as in "host:"; the port is checked but not kept in the result.
    for (char c : port) {
      if (c < '0' || c > '9') return kit::Fail("invalid port");
    }
    for (char c : host) {
      if (c == ' ') return kit::Fail("invalid character \" \" in host name");
    }
    parts.Host = std::string(host);
  }
  return parts;
}

std::string ResultJSON(const Result& r) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  if (!r.AwemeID.empty()) j["aweme_id"] = r.AwemeID;
  if (!r.URL.empty()) j["url"] = r.URL;
  // The text is written even when empty, so readers can count on the key.
  j["text"] = r.Text;
  return kit::Dump(j);
}

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<AudioSource> source, std::shared_ptr<API> api) {
  if (!source) return kit::Fail("transcript audio source is required");
  if (!api) return kit::Fail("transcript audio api is required");
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<Service> s(new Service());
  s->source_ = std::move(source);
  s->api_ = std::move(api);
  return s;
}

namespace {

kit::Result<std::string> transcribe(API& api, const kit::Context& ctx, std::string_view audio_url) {
  auto text = api.TranscribeAudio(ctx, audio_url);
  if (!text) return kit::Fail(text.error());
  std::string_view t = kit::TrimSpace(*text);
  if (t.empty()) return kit::Fail("audio transcription text is empty");
  // The trimmed view points into the local text, so it is copied before that text goes away.
  return std::string(t);
}

}  // namespace

// An address is checked and transcribed directly; a work id is first resolved to an audio address.
// Both inputs are trimmed first, so a blank address falls through to the work id. Failures of the
// source and of the recognition are returned unchanged, so callers can still compare them.
kit::Result<Result> Service::Extract(const kit::Context& ctx, const Input& in) {
  std::string_view aweme = kit::TrimSpace(in.AwemeID);
  std::string_view url = kit::TrimSpace(in.URL);
  if (!url.empty()) {
    auto parts = SplitURL(url);
    if (!parts) {
      kit::Log("parse transcript url {}: {}", transcriptLoggable(url), parts.error());
      return kit::Fail(kit::Wrap(parts.error(), "parse transcript url"));
    }
    // Lower case serves the comparison only; the recognition gets the address as given, apart from
    // trimming.
    std::string scheme = kit::AsciiLower(parts->Scheme);
    if (scheme != "http" && scheme != "https") return kit::Failf("transcript url must be http or https: {}", url);
    if (parts->Host.empty()) return kit::Failf("transcript url host is required: {}", url);
    auto text = transcribe(*api_, ctx, url);
    if (!text) return kit::Fail(text.error());
    // The work id stays empty even if the input had one, since the text did not come from it.
    return Result{"", std::string(url), std::move(*text)};
  }
  if (!aweme.empty()) {
    auto audio = source_->ResolveAudioPlayURL(ctx, aweme, "");
    if (!audio) return kit::Fail(audio.error());
    // This view points into the resolved text, which must outlive the transcribe call below.
    std::string_view a = kit::TrimSpace(*audio);
    if (a.empty()) return kit::Fail("social audio url is empty");
    auto text = transcribe(*api_, ctx, a);
    if (!text) return kit::Fail(text.error());
    return Result{std::string(aweme), "", std::move(*text)};
  }
  return kit::Fail("aweme_id or url is required");
}

}  // namespace app::transcript
