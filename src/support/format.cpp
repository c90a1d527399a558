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

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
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
  const std::int64_t second = s % 60, minute = (s / 60) % 60, hour = (s / 3600) % 24;
  std::int64_t days = s / 86400;
  std::int64_t year = 1970;
  for (;;) {
    std::int64_t len = is_leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  const int lengths[] = {31, is_leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (month < 11 && days >= lengths[month]) days -= lengths[month++];
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), month + 1, static_cast<long long>(days + 1),
                static_cast<long long>(hour), static_cast<long long>(minute),
                static_cast<long long>(second));
  return buf;
}

}  // namespace velmar::format
