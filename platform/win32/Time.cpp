#include "platform/Time.h"

namespace castavel {

bool LocalTime(std::time_t when, std::tm& out) { return localtime_s(&out, &when) == 0; }
bool UtcTime(std::time_t when, std::tm& out) { return gmtime_s(&out, &when) == 0; }

long UtcOffsetSeconds(std::time_t when) {
  std::tm local{};
  if (!LocalTime(when, local)) return 0;
  // The local fields read as if they were UTC, minus the moment itself.
  std::time_t as_utc = _mkgmtime(&local);
  return as_utc == static_cast<std::time_t>(-1) ? 0 : static_cast<long>(as_utc - when);
}

}  // namespace castavel
