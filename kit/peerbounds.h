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
// by kModelAnswerBytes) in JSON escapes; a buffer of this size stays far
// inside the memory of any machine the program runs on.
inline constexpr size_t kPeerEventBytes = size_t{64} << 20;

// The largest whole body of an answer that is not streamed: a JSON reply of
// the account service, the gateway or the transcription service, a JSON
// answer of an MCP server, any answer read whole, and an answer of a model
// that is not an event stream. 64 MiB, as for an event: the largest single
// message we accept either way.
inline constexpr size_t kPeerBodyBytes = size_t{64} << 20;

// The most text, reasoning and tool-call arguments one answer of a model may
// add up to. The longest answers models give today are about 128k output
// tokens, well under 1 MiB; 16 MiB leaves room for any of them many times
// over, while an endpoint that streams without end is stopped before what
// it sent (held by the provider, the live view and the stored history) can
// weigh on memory.
inline constexpr size_t kModelAnswerBytes = size_t{16} << 20;

// Wrapped by every error of a bound above, so that a caller can tell a peer
// that sent too much from one that failed otherwise.
extern const Error ErrPeerBound;  // "peer answer exceeds a bound"

// "16 MiB" for a whole number of mebibytes, else "N bytes".
std::string BoundText(size_t bound);

// "<what> exceeds <BoundText(bound)>", wrapping ErrPeerBound; for example
// "model answer event exceeds 64 MiB".
Error PeerTooLarge(std::string_view what, size_t bound);

}  // namespace kit
