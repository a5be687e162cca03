#include "tovran-search/names.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "tovran-search/utf8.hpp"
#include "tovran-work/text.hpp"

namespace tovran::search {

namespace {

std::size_t depth_of(std::string_view relative) {
  return static_cast<std::size_t>(std::count_if(relative.begin(), relative.end(),
                                                [](char c) { return c == '/' || c == '\\'; }));
}

FileMatch match_of(const WalkEntry& e) {
  return FileMatch{std::filesystem::path(std::string(e.path())), text::lossy_utf8(e.name()),
                   text::lossy_utf8(e.relative_bytes())};
}

}  // namespace

bool ranked_before(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score < b.score;
  if (const int c = a.file.relative.compare(b.file.relative); c != 0) return c < 0;
  return a.file.path.compare(b.file.path) < 0;
}

NameSlots named_slots(const std::vector<std::string>& names) {
  NameSlots slots;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& name = names[i];
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) continue;
    slots[name].push_back(i);
  }
  return slots;
}

void shallowest_first(std::vector<FileMatch>& files, std::size_t limit) {
  std::stable_sort(files.begin(), files.end(), [](const FileMatch& a, const FileMatch& b) {
    const auto da = depth_of(a.relative), db = depth_of(b.relative);
    if (da != db) return da < db;
    return a.relative < b.relative;
  });
  if (files.size() > limit) files.resize(limit);
}

std::string needle_of(std::string_view query) { return text::to_lower(text::trim(query)); }

std::optional<std::uint64_t> name_score(std::string_view name, std::string_view needle) {
  // Most names are ASCII, where full lower-casing is plain ASCII lower-casing.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  if (ascii) {
    lowered.assign(name);
    for (auto& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    lowered = text::to_lower(name);
  }
  const auto p = lowered.find(needle);
  if (p == std::string::npos) return std::nullopt;
  return static_cast<std::uint64_t>(name.size()) + 10 * static_cast<std::uint64_t>(p) + (p != 0 ? 1000 : 0);
}

bool BestOf::offer(Ranked candidate) {
  if (limit_ == 0) return false;
  if (heap_.size() < limit_) {
    heap_.push_back(std::move(candidate));
    std::push_heap(heap_.begin(), heap_.end(), ranked_before);
    return true;
  }
  if (!ranked_before(candidate, heap_.front())) return false;
  std::pop_heap(heap_.begin(), heap_.end(), ranked_before);
  heap_.back() = std::move(candidate);
  std::push_heap(heap_.begin(), heap_.end(), ranked_before);
  return true;
}

std::vector<FileMatch> BestOf::best_first() && {
  std::sort(heap_.begin(), heap_.end(), ranked_before);
  std::vector<FileMatch> out;
  out.reserve(heap_.size());
  for (auto& r : heap_) out.push_back(std::move(r.file));
  return out;
}

std::vector<std::vector<FileMatch>> find_named(const Roots& roots, const std::vector<std::string>& names,
                                               std::size_t limit, const Cancel& cancel) {
  const NameSlots slots = named_slots(names);
  std::vector<std::vector<FileMatch>> found(names.size());
  const auto w = walker(roots, true);
  if (limit == 0 || slots.empty() || !w) return found;
  std::mutex mutex;
  w->run([&]() -> Visitor {
    return [&](const WalkEntry& e) {
      if (cancel.is_cancelled()) return Visit::stop;
      if (e.type() != FileType::file) return Visit::go_on;
      const auto slot = slots.find(e.name());
      if (slot == slots.end()) return Visit::go_on;
      const FileMatch match = match_of(e);
      std::lock_guard lock(mutex);
      for (auto at : slot->second) found[at].push_back(match);
      return Visit::go_on;
    };
  });
  for (auto& list : found) shallowest_first(list, limit);
  return found;
}

std::vector<FileMatch> search_files(const Roots& roots, std::string_view query, std::size_t limit,
                                    const Cancel& cancel) {
  const std::string needle = needle_of(query);
  const auto w = walker(roots, true);
  if (needle.empty() || limit == 0 || !w) return {};
  BestOf best(limit);
  std::mutex mutex;
  std::atomic<std::uint64_t> bound{std::numeric_limits<std::uint64_t>::max()};
  w->run([&]() -> Visitor {
    return [&](const WalkEntry& e) {
      if (cancel.is_cancelled()) return Visit::stop;
      if (e.type() != FileType::file) return Visit::go_on;
      std::string scratch;
      const auto score = name_score(utf8::as_text(e.name(), scratch), needle);
      if (!score || *score > bound.load(std::memory_order_relaxed)) return Visit::go_on;
      Ranked candidate{match_of(e), *score};
      std::lock_guard lock(mutex);
      best.offer(std::move(candidate));
      if (best.full()) bound.store(best.worst_score(), std::memory_order_relaxed);
      return Visit::go_on;
    };
  });
  return std::move(best).best_first();
}

}  // namespace tovran::search
