// The calendar in local time and in UTC. Thread safe.
#pragma once

#include <ctime>

namespace castavel {

// False when the time cannot be broken down (`out` is then untouched or zeroed).
bool LocalTime(std::time_t when, std::tm& out);
bool UtcTime(std::time_t when, std::tm& out);
// How far local time is ahead of UTC at `when`, in seconds (0 when unknown).
long UtcOffsetSeconds(std::time_t when);

}  // namespace castavel
