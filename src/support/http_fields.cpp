// Values of HTTP header fields: plain decimal numbers and Retry-After.
#include "support/http.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "support/text.hpp"

namespace velmar::http {

namespace {

// Reads an HTTP date; the obsolete forms are still sent by old servers and must be accepted.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  // Text is consumed only on a match, so a failed try leaves the reader where it was and the
  // caller can test another alternative. The comparison is case-sensitive.
  bool literal(std::string_view t) {
    if (!s_.starts_with(t)) return false;
    s_.remove_prefix(t.size());
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> digits(size_t n) {
    // Without this check substr would quietly return a shorter piece, and a lone "6" could pass
    // where two digits are required.
    if (s_.size() < n) return std::nullopt;
    auto v = text::decimal(s_.substr(0, n), std::numeric_limits<int>::max());
    if (!v) return std::nullopt;
    s_.remove_prefix(n);
    return static_cast<int>(*v);
  }
  // The index of the name that comes next, when one does.
  template <size_t N>
  std::optional<unsigned> one_of(const std::array<std::string_view, N>& names) {
    // Trying names in turn works because a failed literal() consumes nothing.
    for (unsigned i = 0; i < N; ++i)
      if (literal(names[i])) return i;
    return std::nullopt;
  }
  // "HH:MM:SS" as seconds of the day (a leap second allowed).
  std::optional<int> time_of_day() {
    auto h = digits(2);
    if (!h || !literal(":")) return std::nullopt;
    auto m = digits(2);
    if (!m || !literal(":")) return std::nullopt;
    auto sec = digits(2);
    // Ranges are checked once all three parts are read. 23:59:60 passes and gives 86400, which
    // make_date turns into midnight of the next day.
    if (!sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    return *h * 3600 + *m * 60 + *sec;
  }

 private:
  // The part not yet read. It is a view, so the text given to the constructor must outlive the
  // reader.
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};
// The order matters: the index one_of() returns becomes the month number in make_date.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

using SysSeconds = std::chrono::sys_seconds;

std::optional<SysSeconds> make_date(int year, unsigned month_index, int day, int seconds) {
  // The index counts from 0 and chrono months from 1, so "Nov" at index 10 becomes month 11.
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(month_index + 1),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the month does not have. Converted unchecked, 30 Feb 2023 would roll over to 2
  // March.
  if (!ymd.ok()) return std::nullopt;
  return SysSeconds(std::chrono::sys_days(ymd)) + std::chrono::seconds(seconds);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<SysSeconds> imf_fixdate(std::string_view s) {
  DateReader r(s);
  // The day name must be present but is not compared with the date.
  if (!r.one_of(kDays) || !r.literal(", ")) return std::nullopt;
  auto day = r.digits(2);
  if (!day || !r.literal(" ")) return std::nullopt;
  auto month = r.one_of(kMonths);
  if (!month || !r.literal(" ")) return std::nullopt;
  auto year = r.digits(4);
  if (!year || !r.literal(" ")) return std::nullopt;
  auto time = r.time_of_day();
  // done() refuses trailing text, so the form must match the whole value.
  if (!time || !r.literal(" GMT") || !r.done()) return std::nullopt;
  return make_date(*year, *month, *day, *time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year more than 50 years ahead is in the past.
std::optional<SysSeconds> rfc850_date(std::string_view s, int this_year) {
  DateReader r(s);
  if (!r.one_of(kLongDays) || !r.literal(", ")) return std::nullopt;
  auto day = r.digits(2);
  if (!day || !r.literal("-")) return std::nullopt;
  auto month = r.one_of(kMonths);
  if (!month || !r.literal("-")) return std::nullopt;
  auto yy = r.digits(2);
  if (!yy || !r.literal(" ")) return std::nullopt;
  auto time = r.time_of_day();
  if (!time || !r.literal(" GMT") || !r.done()) return std::nullopt;
  // Puts the two digits into the current century first. In 2024, "94" gives 2094, which is past
  // 2074 and so becomes 1994, while "30" stays 2030.
  int year = this_year - this_year % 100 + *yy;
  if (year > this_year + 50) year -= 100;
  return make_date(year, *month, *day, *time);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<SysSeconds> asctime_date(std::string_view s) {
  DateReader r(s);
  if (!r.one_of(kDays) || !r.literal(" ")) return std::nullopt;
  auto month = r.one_of(kMonths);
  if (!month || !r.literal(" ")) return std::nullopt;
  // A one-digit day is padded with a second blank: "Nov  6" takes the blank and one digit, "Nov
  // 16" takes two digits.
  auto day = r.literal(" ") ? r.digits(1) : r.digits(2);
  if (!day || !r.literal(" ")) return std::nullopt;
  auto time = r.time_of_day();
  if (!time || !r.literal(" ")) return std::nullopt;
  auto year = r.digits(4);
  if (!year || !r.done()) return std::nullopt;
  return make_date(*year, *month, *day, *time);
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  if (s.size() > 20) return std::nullopt;
  return text::decimal(s);
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value,
                                               std::chrono::system_clock::time_point now) {
  // No form is longer; a longer value is not read any further.
  if (value.empty() || value.size() > 40) return std::nullopt;
  // An empty value would also pass this test, so it has to be refused above. The result can be
  // UINT64_MAX, so a caller must not add it to a time without a bound.
  if (value.find_first_not_of("0123456789") == std::string_view::npos)
    return parse_decimal(value).value_or(UINT64_MAX);  // more digits than fit: "very long"
  // The UTC year, needed only to place two-digit years.
  const int this_year = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  // Each reader starts again from the beginning of the value, so a partial match in one does not
  // affect the next.
  auto date = imf_fixdate(value);
  if (!date) date = rfc850_date(value, this_year);
  if (!date) date = asctime_date(value);
  if (!date) return std::nullopt;
  // Must come before the cast below, where a negative difference would become a huge unsigned
  // wait.
  if (*date <= now) return 0;
  // Rounded up so the wait never ends before the date: 1.8 seconds left gives 2.
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(*date - now).count());
}

}  // namespace velmar::http
