#include "relayd/offer_ids.h"

#include <gtest/gtest.h>

namespace murvane::relayd {
namespace {

using namespace std::chrono_literals;

std::string Id(int n) { return "sess-" + std::to_string(n); }

TEST(OfferIdMemoryTest, AGroupThatFillsItsMemoryRefusesOnlyItself) {
  OfferIdMemory used(8, 64);
  MonoTime t{};
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(used.Remember("a", Id(i), t + i * 1ms), OfferIdMemory::kFresh) << i;
  }
  EXPECT_EQ(used.Remember("a", Id(100), t + 1s), OfferIdMemory::kGroupFull);
  EXPECT_EQ(used.Remember("a", Id(3), t + 1s), OfferIdMemory::kReused);
  // Another group uses the same ids freely.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(used.Remember("b", Id(i), t + 5s), OfferIdMemory::kFresh) << i;
  }
  // Ten minutes on, the full group's ids have aged out, sweep or not.
  EXPECT_EQ(used.Remember("a", Id(3), t + 10min + 1s), OfferIdMemory::kFresh);
  EXPECT_EQ(used.Remember("a", Id(100), t + 10min + 1s), OfferIdMemory::kFresh);
  EXPECT_EQ(used.Remember("a", Id(100), t + 10min + 2s), OfferIdMemory::kReused);
  used.Sweep(t + 10min + 3s);
  EXPECT_EQ(used.Size("a"), 2u);
  EXPECT_EQ(used.Size("b"), 8u);
  used.Sweep(t + 30min);
  EXPECT_EQ(used.Size(), 0u);
}

TEST(OfferIdMemoryTest, TheBackstopForgetsTheOldestInsteadOfRefusing) {
  OfferIdMemory used(8, 12);
  MonoTime t{};
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(used.Remember("a", Id(i), t + i * 1ms), OfferIdMemory::kFresh);
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(used.Remember("b", Id(i), t + 1s + i * 1ms), OfferIdMemory::kFresh) << i;
  }
  EXPECT_EQ(used.Size(), 12u);
  EXPECT_EQ(used.Size("a"), 4u);
  // A's four oldest ids were forgotten; its newest are still refused.
  EXPECT_EQ(used.Remember("a", Id(7), t + 2s), OfferIdMemory::kReused);
  // Taking another forgets the oldest of all, A's id 4.
  EXPECT_EQ(used.Remember("a", Id(0), t + 2s), OfferIdMemory::kFresh);
  EXPECT_EQ(used.Size(), 12u);
  EXPECT_EQ(used.Size("b"), 8u);
  EXPECT_EQ(used.Remember("a", Id(4), t + 3s), OfferIdMemory::kFresh);
}

}  // namespace
}  // namespace murvane::relayd
