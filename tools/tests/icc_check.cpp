// The ICC reader on every damaged form of a good profile: each truncation (its header's size
// left as it was, and made to say the cut), and each byte set to 0x00, 0xff and its complement.
// None may read outside the buffer (the sanitizer builds run this too); a truncation with the
// header's size untouched is refused, and the whole profile gives the primaries expected.
//   icc_check PROFILE PRIMARIES
#include "icc_profile.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icc_check PROFILE PRIMARIES\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> whole{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  if (whole.size() < 132) {
    std::fprintf(stderr, "icc_check: %s: not a profile\n", argv[1]);
    return 2;
  }
  const std::string got = deraw::readIccColour(whole.data(), whole.size()).primaries;
  if (got != argv[2]) {
    std::fprintf(stderr, "FAIL: %s: primaries \"%s\", expected %s\n", argv[1], got.c_str(),
                 argv[2]);
    return 1;
  }
  // Each form in a buffer of its own exact size, so that a read past it is the sanitizer's.
  auto read = [](const std::vector<uint8_t>& bytes, size_t n) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), copy.get());
    return deraw::readIccColour(n ? copy.get() : nullptr, n);
  };
  int failures = 0;
  for (size_t n = 0; n < whole.size(); ++n) {
    const deraw::IccColour cut = read(whole, n);
    if (!cut.primaries.empty()) {
      std::fprintf(stderr, "FAIL: %s cut to %zu bytes: read as %s\n", argv[1], n,
                   cut.primaries.c_str());
      ++failures;
    }
    if (n >= 4) {
      std::vector<uint8_t> sized(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      for (int i = 0; i < 4; ++i) sized[static_cast<size_t>(i)] = uint8_t(n >> (24 - 8 * i));
      read(sized, n);
    }
  }
  for (size_t at = 0; at < whole.size(); ++at)
    for (int form = 0; form < 3; ++form) {
      std::vector<uint8_t> damaged = whole;
      damaged[at] = form == 0 ? 0x00 : form == 1 ? 0xff : uint8_t(~whole[at]);
      read(damaged, damaged.size());
    }
  if (failures) return 1;
  std::printf("%s: %zu truncations and %zu damaged bytes read within the buffer\n", argv[1],
              whole.size(), 3 * whole.size());
  return 0;
}
