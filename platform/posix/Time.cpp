/*
 * Converts a time_t to local or UTC calendar time with the reentrant _r calls, and gives the local
 * offset from UTC.
 */
#include "platform/Time.h"

namespace castavel {

bool LocalTime(std::time_t when, std::tm& out) { return localtime_r(&when, &out) != nullptr; }
bool UtcTime(std::time_t when, std::tm& out) { return gmtime_r(&when, &out) != nullptr; }

long UtcOffsetSeconds(std::time_t when) {
  std::tm local{};
  // tm_gmtoff is in seconds east of UTC, so UTC+8 gives 28800; a failed conversion gives 0.
  return LocalTime(when, local) ? local.tm_gmtoff : 0;
}

}  // namespace castavel
