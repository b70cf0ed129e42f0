/*
 * Checks the text form of UTC times on fixed moments, with and without a fraction of a second, and
 * on the present time, which can only be matched by its shape.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include "support/text_match.hpp"

namespace core {
namespace {

// The fraction is padded to six digits, so 42 microseconds read .000042; the second case is the
// last microsecond before midnight and must not round up into the next day.
TEST(IsoUtc, WritesMicrosecondsAndZeroOffset) {
  using namespace std::chrono;
  const sys_days day = year{2026} / December / 15;
  EXPECT_EQ(iso_utc(day + hours{6} + minutes{5} + seconds{9} + microseconds{42}),
            "2026-12-15T06:05:09.000042+00:00");
  EXPECT_EQ(iso_utc(day + hours{23} + minutes{59} + seconds{59} + microseconds{999999}),
            "2026-12-15T23:59:59.999999+00:00");
}

TEST(IsoUtc, LeavesOutAZeroFraction) {
  using namespace std::chrono;
  const sys_days day = year{1999} / January / 2;
  EXPECT_EQ(iso_utc(day), "1999-01-02T00:00:00+00:00");
  // Nanoseconds below one microsecond do not make a fraction.
  EXPECT_EQ(iso_utc(time_point_cast<system_clock::duration>(day + nanoseconds{999})),
            "1999-01-02T00:00:00+00:00");
}

TEST(IsoUtc, NowHasTheExpectedShape) {
  EXPECT_TRUE(
      testing_support::regex_match(utc_now_iso(), R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)"));
}

}  // namespace
}  // namespace core
