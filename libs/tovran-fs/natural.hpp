#pragma once

#include <compare>
#include <string_view>

namespace tovran::fs::service {

// The file tree's name order: digit runs compare by value (any length, leading zeros ignored),
// letters by their lower-case forms, and case breaks a tie at the first place two names differ
// only in case ("Ab" before "aa").
std::weak_ordering natural_cmp(std::string_view a, std::string_view b);

}  // namespace tovran::fs::service
