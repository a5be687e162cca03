#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-search/names.hpp"
#include "tovran-search/text_search.hpp"

namespace tovran::search {

inline constexpr std::size_t MAX_NAMES = 64;
inline constexpr std::uint64_t TEXT_MAX_MATCHES = 100'000;

// The three searches as the host asks for them: over the warm index when the holder has one for
// these roots, else by walking the disk. Only the text search may start a build and wait for it.
TextSearchOutcome warm_search_text(const Roots& roots, const TextSearchOptions& options, const Cancel& cancel);
std::vector<FileMatch> warm_search_files(const Roots& roots, std::string_view query, std::size_t limit,
                                         const Cancel& cancel);
// Only the first 64 names are looked up.
std::vector<std::vector<FileMatch>> warm_find_named(const Roots& roots, std::vector<std::string> names,
                                                    std::size_t limit);

// The compact JSON text of an outcome, members in the host's order ("error" only when present),
// counts and positions narrowed to 32 bits. It is written into the buffer the last text gave back.
std::string outcome_json(const TextSearchOutcome& outcome);
// Takes back an outcome's text once JS has its copy, for the next outcome to be written into.
void give_back_json(std::string&& text);

}  // namespace tovran::search
