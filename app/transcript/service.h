// The transcript service: the recognised speech of a Douyin work (by its
// work id) or of an audio file (by its web address). It finds the audio
// address, hands it to the speech recognition and gives the text. It stores
// nothing and keeps no state: safe from any thread. A call blocks for the
// whole recognition, bounded by its context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"

namespace app::transcript {

// Where a work's audio address comes from (the Douyin service). The service
// always passes an empty known address.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual kit::Result<std::string> ResolveAudioPlayURL(const kit::Context& ctx, std::string_view aweme_id,
                                                       std::string_view known_url) = 0;
};

// The speech recognition (the account service).
class API {
 public:
  virtual ~API() = default;
  virtual kit::Result<std::string> TranscribeAudio(const kit::Context& ctx, std::string_view audio_url) = 0;
};

struct Input {
  std::string AwemeID;
  std::string URL;
};

// Exactly one of AwemeID and URL is set: the one the text came from.
struct Result {
  std::string AwemeID;
  std::string URL;
  std::string Text;
};

// {"aweme_id"?, "url"?, "text"}: the first two left out when empty.
std::string ResultJSON(const Result& r);

// What the transcript tool holds of the service.
class Transcripts {
 public:
  virtual ~Transcripts() = default;
  virtual kit::Result<Result> Extract(const kit::Context& ctx, const Input& in) = 0;
};

class Service final : public Transcripts {
 public:
  // "transcript audio source is required", then "transcript audio api is
  // required".
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<AudioSource> source, std::shared_ptr<API> api);

  // An address wins over a work id.
  kit::Result<Result> Extract(const kit::Context& ctx, const Input& in) override;

 private:
  Service() = default;
  std::shared_ptr<AudioSource> source_;
  std::shared_ptr<API> api_;
};

// The parts of a URI reference (RFC 3986, appendix B); the scheme is empty
// when the text has none. Fails only on text no URI may hold.
struct URLParts {
  std::string Scheme;
  std::string Host;
  bool HasAuthority = false;
};
kit::Result<URLParts> SplitURL(std::string_view s);

}  // namespace app::transcript
