/*
 * Tests an Observable that hands each published item to every current subscriber. Subscribe takes
 * a buffer size: Publish waits for room, and with a size of zero it waits for a reader to take the
 * item. Closing or unsubscribing a subscriber lets Publish skip it. Close on the Observable ends
 * every Next with nullopt.
 */
#include "common/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace ombrix::common {
namespace {

TEST(Observable, EveryItemReachesEverySubscriberInOrder) {
  Observable<int> obs;
  auto a = obs.Subscribe();
  // A buffer of 4, much smaller than the 200 items, makes Publish wait on the readers; each must
  // still get every item, in order.
  auto b = obs.Subscribe(4);
  constexpr int kItems = 200;
  // Next blocks until an item arrives and returns nullopt once the stream is closed, which ends
  // the loop.
  auto drain = [](Subscriber<int>* s) {
    std::vector<int> got;
    while (auto v = s->Next()) got.push_back(*v);
    return got;
  };
  auto fa = std::async(std::launch::async, drain, a.get());
  auto fb = std::async(std::launch::async, drain, b.get());
  for (int i = 0; i < kItems; ++i) obs.Publish(i);
  obs.Close();
  std::vector<int> want(kItems);
  for (int i = 0; i < kItems; ++i) want[i] = i;
  EXPECT_EQ(fa.get(), want);
  EXPECT_EQ(fb.get(), want);
}

TEST(Observable, PublishWaitsUntilAnUnbufferedSubscriberReads) {
  Observable<int> obs;
  auto sub = obs.Subscribe(0);
  std::atomic<bool> returned{false};
  std::promise<void> started;
  std::thread publisher([&] {
    started.set_value();
    obs.Publish(7);
    returned = true;
  });
  // Waiting on the promise only shows that the thread has started; it is not yet certain that
  // Publish is blocked.
  started.get_future().wait();
  // The publisher cannot return before the item is read: the read below is what releases it.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(sub->Next(), 7);
  publisher.join();
  EXPECT_TRUE(returned.load());
}

TEST(Observable, ClosingASubscriberReleasesABlockedPublisher) {
  Observable<int> obs;
  auto stuck = obs.Subscribe(0);
  auto reader = obs.Subscribe(8);
  std::promise<void> started;
  std::thread publisher([&] {
    started.set_value();
    obs.Publish(1);
    obs.Publish(2);  // goes only to the remaining subscriber
  });
  started.get_future().wait();
  // Closing the subscriber with no buffer releases the Publish(1) blocked on it.
  stuck->Close();
  publisher.join();
  EXPECT_EQ(reader->Next(), 1);
  EXPECT_EQ(reader->Next(), 2);
  obs.UnSubscribe(reader);
  EXPECT_FALSE(obs.HasSubscribers());
  // After UnSubscribe, Next returns nullopt at once rather than waiting.
  EXPECT_EQ(reader->Next(), std::nullopt);
}

TEST(Observable, WithoutSubscribersPublishGoesNowhere) {
  Observable<int> obs;
  EXPECT_FALSE(obs.HasSubscribers());
  obs.Publish(1);  // must not block
  auto late = obs.Subscribe(1);
  obs.Publish(2);
  EXPECT_EQ(late->Next(), 2);  // earlier items are not replayed
  obs.Close();
  EXPECT_EQ(late->Next(), std::nullopt);
  EXPECT_TRUE(obs.Subscribe()->Closed());  // a closed stream hands out closed subscribers
}

}  // namespace
}  // namespace ombrix::common
