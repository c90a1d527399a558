#include "support/format.hpp"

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

}  // namespace

std::string bytes(std::uint64_t n) {
  if (n < (1ull << 10)) return std::to_string(n) + " B";
  if (n < (1ull << 20)) return scaled(n, 10, 1) + " KB";
  if (n < (1ull << 30)) return scaled(n, 20, 1) + " MB";
  return scaled(n, 30, 2) + " GB";
}

}  // namespace velmar::format
