/*
 * Splits a time point into calendar date and time of day, then formats both as UTC text.
 */
#include "core/time.hpp"

#include <fmt/format.h>

namespace core {

std::string iso_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(when);
  // floor, unlike a cast, rounds down before 1970 too: one second before the epoch gives day -1
  // and clock 23:59:59, not a negative time.
  const auto days = floor<std::chrono::days>(micros);
  const year_month_day date{days};
  const hh_mm_ss clock{micros - days};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto fraction = clock.subseconds().count();
  if (fraction != 0) out += fmt::format(".{:06d}", fraction);
  out += "+00:00";
  return out;
}

std::string utc_now_iso() {
  return iso_utc(std::chrono::system_clock::now());
}

}  // namespace core
