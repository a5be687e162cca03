#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovran-search/walker.hpp"
#include "tovran-work/cancel.hpp"

namespace tovran::search {

// One found file.
struct FileMatch {
  std::filesystem::path path;
  // Lossy text, for ranking and masks; the host is shown the bytes they stand for (utf8.hpp).
  std::string name;
  std::string relative;  // below the first root that contains it

  bool operator==(const FileMatch&) const = default;
};

// A candidate of the ranked name search; lower scores are better.
struct Ranked {
  FileMatch file;
  std::uint64_t score = 0;
};

// Score, then relative path byte by byte, then path by components.
bool ranked_before(const Ranked& a, const Ranked& b);

// Requested name (its bytes) -> the positions it was requested at. Empty names and names holding
// "/" or "\" get no slot. Looked up by a file's name bytes, without copying them.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NameSlots = std::unordered_map<std::string, std::vector<std::size_t>, NameHash, std::equal_to<>>;
NameSlots named_slots(const std::vector<std::string>& names);

// Sorted by depth (count of "/" and "\" in `relative`), then `relative`; cut to `limit`.
void shallowest_first(std::vector<FileMatch>& files, std::size_t limit);

// The query trimmed of Unicode white space and fully lower-cased.
std::string needle_of(std::string_view query);

// The rank of a file name for a needle, or nothing when the name does not contain it.
std::optional<std::uint64_t> name_score(std::string_view name, std::string_view needle);

// Keeps the best `limit` candidates; the worst kept one is on top.
class BestOf {
 public:
  // Room is reserved up front, but not for a limit far beyond any real result list: a host
  // asking for four billion names must not fail on the reservation alone.
  explicit BestOf(std::size_t limit) : limit_(limit) { heap_.reserve(std::min<std::size_t>(limit, 4096) + 1); }
  // Whether the candidate was kept.
  bool offer(Ranked candidate);
  bool full() const { return heap_.size() == limit_; }
  std::uint64_t worst_score() const { return heap_.front().score; }
  std::vector<FileMatch> best_first() &&;

 private:
  std::size_t limit_;
  std::vector<Ranked> heap_;
};

// Files named exactly as asked (case-sensitive), one list per requested name, shallowest first.
std::vector<std::vector<FileMatch>> find_named(const Roots& roots, const std::vector<std::string>& names,
                                               std::size_t limit, const Cancel& cancel);

// Files whose name holds the query, best first.
std::vector<FileMatch> search_files(const Roots& roots, std::string_view query, std::size_t limit,
                                    const Cancel& cancel);

}  // namespace tovran::search
