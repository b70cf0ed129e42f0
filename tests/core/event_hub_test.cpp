#include "core/event_hub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each notify wakes the readers waiting at that moment, once each and in the
// order they subscribed; a reader that left is not woken, and a reader that
// subscribes again while being woken waits for the next notify.
TEST(EventHub, WakesEachWaitingReaderOnceInOrder) {
  core::EventHub hub;
  std::vector<std::string> woken;
  hub.subscribe([&] { woken.push_back("first"); });
  const auto leaving = hub.subscribe([&] { woken.push_back("left"); });
  std::function<void()> again = [&] {
    woken.push_back("again");
    hub.subscribe(again);
  };
  hub.subscribe(again);
  hub.subscribe([&] { woken.push_back("last"); });
  hub.unsubscribe(leaving);
  hub.unsubscribe(9999);  // unknown: ignored
  EXPECT_EQ(hub.subscriber_count(), 3u);

  hub.notify();
  EXPECT_EQ(woken, (std::vector<std::string>{"first", "again", "last"}));
  EXPECT_EQ(hub.subscriber_count(), 1u);

  woken.clear();
  hub.notify();
  EXPECT_EQ(woken, (std::vector<std::string>{"again"}));
}

}  // namespace
