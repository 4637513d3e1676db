#include "harness/eventbus/bus.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace harness::eventbus {
namespace {

using namespace std::chrono_literals;

core::Event Ev(int i) {
  core::Event ev;
  ev.Type = core::kEventMessageDelta;
  ev.InstanceID = "inst";
  ev.Text = std::to_string(i);
  return ev;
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
  while (fast->Buffered() > 0) std::this_thread::sleep_for(1ms);
  unsub_fast();
  reader.join();
  ASSERT_GE(got_fast.size(), 1u);
  EXPECT_EQ(got_fast.back(), "99");

  std::vector<std::string> want;
  for (int i = 36; i < 100; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(Drain(*slow), want);
  unsub_slow();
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
