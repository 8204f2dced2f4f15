/*
 * Counts the calls of a Deferred's function across three scopes: one left alone, one cancelled,
 * one run early and then asked to run again.
 */
#include "core/deferred.h"

#include <gtest/gtest.h>

namespace murvane {
namespace {

TEST(Deferred, RunsOnceAtTheEndUnlessCancelled) {
  int ran = 0;
  {
    Deferred d([&] { ++ran; });
    EXPECT_EQ(ran, 0);
  }
  EXPECT_EQ(ran, 1);
  {
    Deferred d([&] { ++ran; });
    d.Cancel();
  }
  EXPECT_EQ(ran, 1);
  {
    Deferred d([&] { ++ran; });
    d.Run();
    EXPECT_EQ(ran, 2);
    d.Run();
  }
  EXPECT_EQ(ran, 2) << "an early run does not run again at the end";
}

}  // namespace
}  // namespace murvane
