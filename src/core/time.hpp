// UTC timestamps in the service's ISO 8601 form.
#pragma once

#include <chrono>
#include <string>

namespace core {

// Formats `when` as YYYY-MM-DDTHH:MM:SS.ffffff+00:00, leaving the fraction
// out when the microseconds are exactly zero.
std::string iso_utc(std::chrono::system_clock::time_point when);

// Returns the current time in the form of iso_utc.
std::string utc_now_iso();

}  // namespace core
