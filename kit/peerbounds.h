// The bounds every outside peer is held to: model endpoints, MCP servers,
// the account service with its gateway and transcription, fetched pages.
// A peer decides how much it sends; these decide how much of it we hold.
// Past a bound a call fails with an error that names the bound (and wraps
// ErrPeerBound); what the call had before it stays the caller's to keep.
// A client with a tighter limit of its own (the web fetch tool's 2 MiB)
// keeps it: these are the most any peer gets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace kit {

// The largest line or event of a streamed answer: one JSON-RPC line of a
// stdio MCP server, one server-sent event (its data lines joined) of an MCP
// server or a model, and any single line of such a stream. 64 MiB: an MCP
// tool result may carry a whole file or a screenshot as base64, and the
// closing event of a model's answer repeats the whole answer (bounded below
// by kModelAnswerBytes) in JSON escapes. Past it a stream fails before the
// line or event is held, so a stream costs at most about this much.
inline constexpr size_t kPeerEventBytes = size_t{64} << 20;

// The largest whole body of an answer that is not streamed: a JSON reply of
// the account service, the gateway or the transcription service, a JSON
// answer of an MCP server, any answer read whole, and an answer of a model
// that is not an event stream. 64 MiB, as for an event: the largest single
// message we accept either way.
inline constexpr size_t kPeerBodyBytes = size_t{64} << 20;

// The most text, reasoning and tool-call arguments one answer of a model may
// add up to. The longest answers models give today are about 128k output
// tokens (reasoning included), well under 1 MiB; 8 MiB leaves room for any
// of them many times over. An answer stopped at the bound is kept, and the
// turn, the live view and the stored history copy it several times over,
// so the bound times those copies stays within about 64 MiB.
inline constexpr size_t kModelAnswerBytes = size_t{8} << 20;

// The largest line or event of a model's answer stream, the event bound
// above as the model's answer bound narrows it: the closing event of an
// answer repeats the whole answer, whose JSON escapes may double it. An
// event is held two or three times over while it is read as JSON, so the
// narrower bound keeps a model's event within the cost of a peer's.
inline constexpr size_t kModelEventBytes = 2 * kModelAnswerBytes;
static_assert(kModelEventBytes <= kPeerEventBytes);

// Wrapped by every error of a bound above, so that a caller can tell a peer
// that sent too much from one that failed otherwise.
extern const Error ErrPeerBound;  // "peer answer exceeds a bound"

// Appends piece to text that may grow up to bound (the caller checks the
// bound). Once text passes a quarter of the bound its room grows to the
// whole bound at once, so that the copy of a growing buffer never holds
// nearly twice the bound, as doubling would near its end.
inline void AppendBounded(std::string& text, std::string_view piece, size_t bound) {
  size_t want = text.size() + piece.size();
  if (want > text.capacity() && want > bound / 4 && want <= bound) text.reserve(bound);
  text.append(piece);
}

// "16 MiB" for a whole number of mebibytes, else "N bytes".
std::string BoundText(size_t bound);

// "<what> exceeds <BoundText(bound)>", wrapping ErrPeerBound; for example
// "model answer event exceeds 64 MiB".
Error PeerTooLarge(std::string_view what, size_t bound);

}  // namespace kit
