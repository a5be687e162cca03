#include "tovran-search/slot.hpp"

namespace tovran::search {

bool same_roots(const Roots& a, const Roots& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].compare(b[i]) != 0) return false;
  return true;
}

}  // namespace tovran::search
