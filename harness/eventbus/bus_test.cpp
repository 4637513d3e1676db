#include "harness/eventbus/bus.h"

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "testing/wait/wait.h"

namespace harness::eventbus {
namespace {

using namespace std::chrono_literals;

// An event that no other event can be joined with.
core::Event Ev(int i) {
  core::Event ev;
  ev.Type = core::kEventLoopPrepare;
  ev.InstanceID = "inst";
  ev.Text = std::to_string(i);
  return ev;
}

core::Event Of(std::string_view instance, const char* type, std::string text) {
  core::Event ev;
  ev.Type = type;
  ev.InstanceID = std::string(instance);
  ev.Text = std::move(text);
  return ev;
}

core::Event Delta(std::string_view instance, std::string text) {
  return Of(instance, core::kEventMessageDelta, std::move(text));
}

// What a receiver sees once it reads the queue: per instance, its events
// in order, each delta run joined into one text (as a live view shows it).
std::map<std::string, std::vector<std::string>> Seen(Queue& q) {
  std::map<std::string, std::vector<std::string>> out;
  std::map<std::string, std::string> last_type;
  while (auto ev = q.TryReceive()) {
    auto& seq = out[ev->InstanceID];
    auto& last = last_type[ev->InstanceID];
    bool delta = ev->Type == core::kEventMessageDelta || ev->Type == core::kEventThinkingDelta;
    if (delta && last == ev->Type) {
      seq.back() += ev->Text;
    } else {
      seq.push_back(ev->Type + ":" + ev->Text);
    }
    last = ev->Type;
  }
  return out;
}

std::vector<std::string> Drain(Queue& q) {
  std::vector<std::string> out;
  while (auto ev = q.TryReceive()) out.push_back(ev->Text);
  return out;
}

TEST(Bus, EmitWithoutSubscribersDoesNothing) {
  Bus bus;
  bus.Emit(Ev(1));
  EXPECT_EQ(bus.Subscribers(), 0u);
  // A later subscriber sees only what comes after it.
  auto [q, unsub] = bus.Subscribe();
  EXPECT_EQ(q->TryReceive(), nullptr);
  unsub();
}

TEST(Bus, SlowSubscriberKeepsTheNewest64InOrder) {
  Bus bus;
  auto [slow, unsub_slow] = bus.Subscribe();
  auto [fast, unsub_fast] = bus.Subscribe();
  std::vector<std::string> got_fast;
  std::thread reader([&, q = fast] {
    for (;;) {
      auto ev = q->Receive(kit::Context::Background());
      ASSERT_TRUE(ev.has_value());
      if (!*ev) return;  // closed
      got_fast.push_back((*ev)->Text);
    }
  });
  for (int i = 0; i < 100; ++i) bus.Emit(Ev(i));
  // The fast reader gets everything even though the slow queue is full.
  ASSERT_TRUE(::testing::wait::WaitUntil([&] { return fast->Buffered() == 0; }, ::testing::wait::kGenerousDeadline,
                                         std::chrono::milliseconds(1)));
  unsub_fast();
  reader.join();
  ASSERT_GE(got_fast.size(), 1u);
  EXPECT_EQ(got_fast.back(), "99");

  std::vector<std::string> want;
  for (int i = 36; i < 100; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(Drain(*slow), want);
  unsub_slow();
}

TEST(Bus, ASlowSubscriberLosesNoTextOfABurstOfDeltas) {
  Bus bus;
  auto [slow, unsub] = bus.Subscribe();
  std::map<std::string, std::vector<std::string>> want;
  // Three instances streaming at once, far more deltas than the queue holds,
  // the reasoning of one before its answer.
  std::string thought;
  for (int i = 0; i < 300; ++i) {
    thought += "t" + std::to_string(i) + ";";
    bus.Emit(Of("c", core::kEventThinkingDelta, "t" + std::to_string(i) + ";"));
  }
  std::map<std::string, std::string> text;
  for (int i = 0; i < 1000; ++i) {
    for (const char* id : {"a", "b", "c"}) {
      std::string piece = std::string(id) + std::to_string(i) + ";";
      text[id] += piece;
      bus.Emit(Delta(id, piece));
    }
  }
  EXPECT_LE(slow->Buffered(), kQueueSize);
  want["a"] = {std::string("message.delta:") + text["a"]};
  want["b"] = {std::string("message.delta:") + text["b"]};
  want["c"] = {std::string("thinking.delta:") + thought, std::string("message.delta:") + text["c"]};
  EXPECT_EQ(Seen(*slow), want);
  unsub();
}

TEST(Bus, OtherEventsMakeRoomByJoiningQueuedDeltasOfOneInstance) {
  Bus bus;
  auto [slow, unsub] = bus.Subscribe();
  for (int i = 0; i < 32; ++i) {
    bus.Emit(Delta("a", "a" + std::to_string(i) + ";"));
    bus.Emit(Delta("b", "b" + std::to_string(i) + ";"));
  }
  ASSERT_EQ(slow->Buffered(), kQueueSize);
  // The end of a turn while the queue is full: none of these is a delta.
  bus.Emit(Of("a", core::kEventMessage, "done"));
  for (int i = 0; i < 20; ++i) bus.Emit(Of("c", core::kEventLoopPrepare, std::to_string(i)));
  bus.Emit(Of("b", core::kEventMessage, "done"));
  EXPECT_EQ(slow->Buffered(), kQueueSize);

  std::string a, b;
  std::vector<std::string> c;
  for (int i = 0; i < 32; ++i) {
    a += "a" + std::to_string(i) + ";";
    b += "b" + std::to_string(i) + ";";
  }
  for (int i = 0; i < 20; ++i) c.push_back("loop.prepare:" + std::to_string(i));
  auto seen = Seen(*slow);
  EXPECT_EQ(seen["a"], (std::vector<std::string>{"message.delta:" + a, "message:done"}));
  EXPECT_EQ(seen["b"], (std::vector<std::string>{"message.delta:" + b, "message:done"}));
  EXPECT_EQ(seen["c"], c);
  unsub();
}

TEST(Bus, DeltasAreNeverJoinedAcrossAnotherEventOfTheirInstance) {
  Bus bus;
  auto [slow, unsub] = bus.Subscribe();
  bus.Emit(Delta("a", "x"));
  bus.Emit(Of("a", core::kEventToolPending, "call"));
  for (int i = 0; i < 62; ++i) bus.Emit(Ev(i));
  ASSERT_EQ(slow->Buffered(), kQueueSize);
  // Nothing can be joined: the oldest event goes, and "y" stays behind the
  // tool call it followed.
  bus.Emit(Delta("a", "y"));
  auto seen = Seen(*slow);
  EXPECT_EQ(seen["a"], (std::vector<std::string>{"tool.pending:call", "message.delta:y"}));
  EXPECT_EQ(seen["inst"].size(), 62u);
  unsub();
}

TEST(Bus, JoinedDeltasStayBoundedWhenTheSubscriberNeverReads) {
  Bus bus;
  auto [stuck, unsub] = bus.Subscribe();
  const std::string piece(1000, 'x');
  for (int i = 0; i < 20000; ++i) bus.Emit(Delta("a", piece + std::to_string(i % 10)));
  size_t total = 0;
  std::shared_ptr<const core::Event> last;
  while (auto ev = stuck->TryReceive()) {
    EXPECT_LE(ev->Text.size(), kMaxJoinedText);
    total += ev->Text.size();
    last = ev;
  }
  EXPECT_LE(total, kQueueSize * kMaxJoinedText);
  // What stays is the newest text.
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->Text.ends_with(piece + "9"));
  unsub();
}

TEST(Bus, AJoinedDeltaReachesOnlyTheQueueThatJoinedIt) {
  Bus bus;
  auto [slow, unsub_slow] = bus.Subscribe();
  auto [other, unsub_other] = bus.Subscribe();
  for (int i = 0; i < 64; ++i) bus.Emit(Delta("a", std::to_string(i % 10)));
  // Drained before the overflow: this queue has room and joins nothing.
  std::vector<std::shared_ptr<const core::Event>> kept;
  while (auto ev = other->TryReceive()) kept.push_back(ev);
  bus.Emit(Delta("a", "+"));
  auto tail = other->TryReceive();
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->Text, "+");
  EXPECT_EQ(kept.back()->Text, "3");
  std::string joined;
  while (auto ev = slow->TryReceive()) joined = ev->Text;
  EXPECT_EQ(joined, "3+");
  unsub_slow();
  unsub_other();
}

TEST(Bus, EverySubscriberReceivesEveryEvent) {
  Bus bus;
  auto [a, unsub_a] = bus.Subscribe();
  auto [b, unsub_b] = bus.Subscribe();
  for (int i = 0; i < 3; ++i) bus.Emit(Ev(i));
  EXPECT_EQ(Drain(*a), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Drain(*b), (std::vector<std::string>{"0", "1", "2"}));
  unsub_a();
  unsub_b();
}

TEST(Bus, UnsubscribeClosesAfterTheBufferedEventsAndIsIdempotent) {
  Bus bus;
  auto [q, unsub] = bus.Subscribe();
  auto [other, unsub_other] = bus.Subscribe();
  bus.Emit(Ev(1));
  bus.Emit(Ev(2));
  unsub();
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(bus.Subscribers(), 1u);
  bus.Emit(Ev(3));
  unsub();  // harmless
  EXPECT_EQ(bus.Subscribers(), 1u);

  auto ctx = kit::Context::Background();
  for (const char* want : {"1", "2"}) {
    auto ev = q->Receive(ctx);
    ASSERT_TRUE(ev.has_value() && *ev);
    EXPECT_EQ((*ev)->Text, want);
  }
  auto end = q->Receive(ctx);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, nullptr);
  EXPECT_EQ(Drain(*other), (std::vector<std::string>{"1", "2", "3"}));
  unsub_other();
}

TEST(Bus, ReceiveWaitsForAnEventTheEndOrTheContext) {
  Bus bus;
  auto [q, unsub] = bus.Subscribe();

  // Each helper thread acts after a head start, so that Receive most likely
  // already waits; a Receive that comes later gets the same answer.
  std::thread emitter([&bus] {
    std::this_thread::sleep_for(20ms);
    bus.Emit(Ev(7));
  });
  auto ev = q->Receive(kit::Context::Background());
  emitter.join();
  ASSERT_TRUE(ev.has_value() && *ev);
  EXPECT_EQ((*ev)->Text, "7");

  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto cancelled = q->Receive(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(kit::ErrCanceled));

  auto [short_ctx, cancel_short] = kit::WithTimeout(kit::Context::Background(), 10ms);
  auto timed_out = q->Receive(short_ctx);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().Is(kit::ErrDeadlineExceeded));
  cancel_short();

  std::thread closer([unsub = unsub] {
    std::this_thread::sleep_for(20ms);
    unsub();
  });
  auto closed = q->Receive(kit::Context::Background());
  closer.join();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, nullptr);
}

TEST(Bus, UnsubscribeRacingEmitNeverSendsIntoAClosedQueue) {
  Bus bus;
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([&] {
      for (int i = 0; !stop; ++i) bus.Emit(Ev(i));
    });
  }
  for (int round = 0; round < 200; ++round) {
    auto [q, unsub] = bus.Subscribe();
    std::thread u(unsub);
    u.join();
    // Once closed, the queue holds at most what was buffered and only drains.
    size_t before = q->Buffered();
    EXPECT_LE(before, kQueueSize);
    // A pause that gives a faulty emit the chance to land; the check holds
    // at any moment, so it does not read the quiet as proof.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    EXPECT_EQ(q->Buffered(), before);
    unsub();
  }
  stop = true;
  for (auto& t : emitters) t.join();
  EXPECT_EQ(bus.Subscribers(), 0u);
}

TEST(Bus, UnsubscribeAfterTheBusIsGoneIsSafe) {
  std::shared_ptr<Queue> q;
  std::function<void()> unsub;
  {
    auto bus = Bus::New();
    std::tie(q, unsub) = bus->Subscribe();
    bus->Emit(Ev(1));
  }
  EXPECT_TRUE(q->Closed());
  unsub();
  EXPECT_EQ(Drain(*q), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace harness::eventbus
