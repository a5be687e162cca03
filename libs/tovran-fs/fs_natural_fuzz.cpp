// The file tree's name order on any three names: a strict weak order (irreflexive, asymmetric,
// transitive, and so is its equivalence), whatever digits, case or bytes the names hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <compare>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovran-fs/natural.hpp"

using tovran::fs::service::natural_cmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string a = input.ConsumeRandomLengthString(64);
  const std::string b = input.ConsumeRandomLengthString(64);
  const std::string c = input.ConsumeRemainingBytesAsString();
  const std::string* names[] = {&a, &b, &c};
  for (const auto* x : names) {
    if (natural_cmp(*x, *x) != 0) std::abort();
    for (const auto* y : names) {
      const auto xy = natural_cmp(*x, *y);
      const auto yx = natural_cmp(*y, *x);
      if ((xy < 0) != (yx > 0) || (xy == 0) != (yx == 0)) std::abort();
      for (const auto* z : names) {
        const auto yz = natural_cmp(*y, *z);
        const auto xz = natural_cmp(*x, *z);
        if (xy < 0 && yz < 0 && !(xz < 0)) std::abort();
        if (xy == 0 && yz == 0 && xz != 0) std::abort();
      }
    }
  }
  return 0;
}
