/*
 * Feeds SSEParser one text cut at several sizes and expects the same events each time, then checks
 * that its byte bound holds for joined data and for an unfinished line.
 */
#include "internal/httpclient/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace internal::httpclient {
namespace {

std::vector<SSEEvent> ParseInPieces(SSEParser& p, std::string_view text, size_t piece) {
  std::vector<SSEEvent> out;
  for (size_t i = 0; i < text.size(); i += piece) {
    auto st = p.Feed(text.substr(i, piece), [&](const SSEEvent& ev) -> kit::Status {
      out.push_back(ev);
      return {};
    });
    EXPECT_TRUE(st);
  }
  return out;
}

TEST(SSEParser, FramesEventsWhateverThePieceSize) {
  // The two "\r" near the end close a data line and then its event. The last line has no line end,
  // so it never becomes an event.
  const std::string text =
      "\xEF\xBB\xBF: comment\n"
      "event: response.created\r\n"
      "data: {\"a\":1}\r\n"
      "\r\n"
      "data:one\n"
      "data: two\n"
      "id: 7\n"
      "retry: 1500\n"
      "\n"
      "id: 8\n"
      "\n"
      "event: empty\n"
      "retry: 2x\n"
      "\n"
      "data: cr only\r\r"
      "data: cut off at the end";
  // Size 1 splits the byte-order mark and each "\r\n" across calls; size 1000 passes the whole
  // text at once.
  for (size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    SSEParser p;
    auto evs = ParseInPieces(p, text, piece);
    ASSERT_EQ(evs.size(), 3u) << "piece " << piece;
    EXPECT_EQ(evs[0].event, "response.created");
    EXPECT_EQ(evs[0].data, "{\"a\":1}");
    EXPECT_EQ(evs[0].id, "");
    EXPECT_EQ(evs[1].event, "");
    EXPECT_EQ(evs[1].data, "one\ntwo");
    EXPECT_EQ(evs[1].id, "7");
    EXPECT_EQ(evs[2].data, "cr only");
    // An id without data still moves the stream's last id; a retry that is
    // not all digits is ignored.
    EXPECT_EQ(evs[2].id, "8");
    EXPECT_EQ(p.last_event_id(), "8");
    EXPECT_EQ(p.retry_ms(), 1500);
  }
}

TEST(SSEParser, RefusesAnEventOverItsBound) {
  SSEParser p(16);
  auto none = [](const SSEEvent&) -> kit::Status { return {}; };
  // This line is 16 bytes without its line end, exactly the bound, and is accepted.
  EXPECT_TRUE(p.Feed("data: 0123456789\n", none));
  // No blank line came between, so this joins the same event: 10 + 1 + 10 = 21 bytes.
  auto st = p.Feed("data: 0123456789\n", none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "event stream message exceeds 16 bytes");
  SSEParser line(16);
  // These 26 bytes fail although no line end has come yet.
  EXPECT_FALSE(line.Feed("data: 01234567890123456789", none));
}

}  // namespace
}  // namespace internal::httpclient
