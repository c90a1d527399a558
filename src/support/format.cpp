#include "support/format.hpp"

#include <cstdio>

namespace velmar::format {

namespace {

// n / unit with `decimals` decimals, rounded to nearest with ties up. Integer arithmetic:
// printf would round ties to even ("5.2" for 5.25) where the page writes "5.3".
std::string scaled(std::uint64_t n, unsigned shift, unsigned decimals) {
  std::uint64_t scale = 1;
  for (unsigned i = 0; i < decimals; ++i) scale *= 10;
  const std::uint64_t unit = 1ull << shift;
  // Whole units and the rest apart, so that nothing overflows for any 64-bit size.
  const std::uint64_t q = (n >> shift) * scale + ((n & (unit - 1)) * scale + unit / 2) / unit;
  std::string frac = std::to_string(q % scale);
  frac.insert(0, decimals - frac.size(), '0');
  return std::to_string(q / scale) + "." + frac;
}

// The civil date of a day count from 1970-01-01 (a day count of zero or more), by arithmetic on
// 400-year eras, so that any date costs the same: no loop over the years. After Howard
// Hinnant's civil_from_days; every value stays far inside 64 bits.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;  // days since 0000-03-01
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // March is 0
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string bytes(std::uint64_t n) {
  if (n < (1ull << 10)) return std::to_string(n) + " B";
  if (n < (1ull << 20)) return scaled(n, 10, 1) + " KB";
  if (n < (1ull << 30)) return scaled(n, 20, 1) + " MB";
  return scaled(n, 30, 2) + " GB";
}

std::string utc_timestamp(std::int64_t s) {
  if (s < 0) s = 0;
  const CivilDate date = civil_from_days(s / 86400);
  const std::int64_t secs = s % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

}  // namespace velmar::format
