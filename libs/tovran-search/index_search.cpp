// Searches over a ready index: text (with narrowing), exact names and ranked names.
#include <algorithm>

#include <fcntl.h>

#include "tovran-search/beneath.hpp"
#include "tovran-search/index.hpp"
#include "tovran-search/slot.hpp"
#include "tovran-search/utf8.hpp"
#include "tovran-search/walker.hpp"
#include "tovran-search/workers.hpp"

namespace tovran::search {

namespace {

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

FileMatch match_of(const index::Entry& e) { return FileMatch{std::filesystem::path(e.path), e.name, e.relative}; }

}  // namespace

bool extends(std::string_view query, std::string_view previous, bool case_sensitive) {
  if (previous.empty() || query == previous) return false;
  if (query.find(previous) != std::string_view::npos) return true;
  if (case_sensitive || !ascii(query) || !ascii(previous)) return false;
  return ascii_lower(query).find(ascii_lower(previous)) != std::string::npos;
}

bool Narrowing::covers(const TextSearchOptions& options, const Roots& index_roots) const {
  return !options.regex && !options.whole_word && options.case_sensitive == case_sensitive &&
         options.file_mask == file_mask && options.respect_ignore == respect_ignore &&
         same_roots(index_roots, roots) && extends(options.query, query, options.case_sensitive);
}

std::pair<TextSearchOutcome, std::shared_ptr<const Narrowing>> Index::search_text(
    const TextSearchOptions& options, const std::shared_ptr<const Narrowing>& narrowing, const Cancel& cancel) const {
  auto started = Scan::start(options, cancel);
  if (auto* done = std::get_if<TextSearchOutcome>(&started)) return {std::move(*done), nullptr};
  Scan& scan = *std::get<std::unique_ptr<Scan>>(started);
  const Narrowing* narrow = narrowing && narrowing->covers(options, roots) ? narrowing.get() : nullptr;
  search_entries(scan, narrow, PathSet{}, nullptr);
  auto outcome = scan.finish();
  auto made = narrowing_of(options, outcome, cancel);
  return {std::move(outcome), std::move(made)};
}

Index::Checked Index::search_text_checking(const TextSearchOptions& options,
                                           const std::shared_ptr<const Narrowing>& narrowing,
                                           const std::vector<std::filesystem::path>& touched,
                                           const Cancel& cancel) const {
  Checked checked;
  auto started = Scan::start(options, cancel);
  // Nothing is searched, so nothing is looked at either: `seen` stays empty.
  if (auto* done = std::get_if<TextSearchOutcome>(&started)) {
    checked.outcome = std::move(*done);
    return checked;
  }
  Scan& scan = *std::get<std::unique_ptr<Scan>>(started);
  const Narrowing* narrow = narrowing && narrowing->covers(options, roots) ? narrowing.get() : nullptr;
  PathSet set;
  for (const auto& p : touched) set.insert(p.native());
  checked.seen = index::spare_seen().take();
  checked.seen.assign(entries.size(), index::Seen{});
  search_entries(scan, narrow, set, checked.seen.data());
  checked.outcome = scan.finish();
  checked.narrowing = narrowing_of(options, checked.outcome, cancel);
  return checked;
}

void Index::search_entries(Scan& scan, const Narrowing* narrow, const PathSet& touched, index::Seen* seen) const {
  const Beneath beneath(roots);
  std::atomic<std::size_t> next{0};
  // Once the search stops, the entries left are still looked at: the refresh needs every answer.
  std::atomic<bool> stopped{false};
  auto work = [&] {
    auto worker = scan.worker();
    for (std::size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs.size();) {
      const auto [begin, end] = runs[r];
      if (seen) look(begin, end, touched, beneath, seen);
      for (std::size_t i = begin; i < end && !stopped.load(std::memory_order_relaxed); ++i) {
        const auto& e = entries[i];
        bool changed = false;
        if (seen) {
          const auto& s = seen[i];
          if (!s.present) continue;
          changed = s.touched || s.size != e.size || s.modified != e.modified;
          // What a refresh would exclude again: nothing to search.
          if (changed && (s.size == 0 || s.size > MAX_FILE_SIZE)) continue;
        }
        if (!changed) {
          if (std::holds_alternative<index::Excluded>(e.content)) continue;
          // A file made or reloaded after the narrowing may hold the query now whatever it held then.
          if (narrow && e.version <= narrow->version && !narrow->files.contains(e.path)) continue;
        }
        if (scan.should_stop()) {
          stopped.store(true, std::memory_order_relaxed);
          break;
        }
        if (!scan.mask().accepts(e.relative, e.name)) continue;
        bool go_on;
        const auto* cached = changed ? nullptr : std::get_if<index::Cached>(&e.content);
        if (cached) {
          go_on = scan.scan(*worker, e.path, e.name, e.relative, {.bytes = &cached->bytes, .facts = &cached->facts});
        } else {
          const Fd file = beneath.open(e.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
          if (!file && short_of_resources(errno)) scan.missed_part();
          go_on = scan.scan(*worker, e.path, e.name, e.relative, {.file = &file});
        }
        if (!go_on) stopped.store(true, std::memory_order_relaxed);
      }
    }
  };
  run_on_workers(index::workers_for(entries.size()), work);
}

std::shared_ptr<const Narrowing> Index::narrowing_of(const TextSearchOptions& options, const TextSearchOutcome& outcome,
                                                     const Cancel& cancel) const {
  if (outcome.error || outcome.truncated || cancel.is_cancelled() || options.regex || options.whole_word) return nullptr;
  auto made = std::make_shared<Narrowing>();
  made->roots = roots;
  made->query = options.query;
  made->file_mask = options.file_mask;
  made->case_sensitive = options.case_sensitive;
  made->respect_ignore = options.respect_ignore;
  for (const auto& r : outcome.results) made->files.insert(r.path.native());
  made->version = version;
  return made;
}

std::vector<std::vector<FileMatch>> Index::find_named(const std::vector<std::string>& names, std::size_t limit) const {
  const NameSlots slots = named_slots(names);
  std::vector<std::vector<FileMatch>> found(names.size());
  if (limit == 0) return found;
  for (const auto& e : entries) {
    const auto slot = slots.find(utf8::name_bytes(e.path, e.name));
    if (slot == slots.end()) continue;
    for (auto at : slot->second) found[at].push_back(match_of(e));
  }
  for (auto& list : found) shallowest_first(list, limit);
  return found;
}

std::vector<FileMatch> Index::search_files(std::string_view query, std::size_t limit) const {
  const std::string needle = needle_of(query);
  if (needle.empty() || limit == 0) return {};
  BestOf best(limit);
  for (const auto& e : entries)
    if (const auto score = name_score(e.name, needle)) {
      if (best.full() && *score > best.worst_score()) continue;  // could never order before the worst kept
      best.offer(Ranked{match_of(e), *score});
    }
  return std::move(best).best_first();
}

}  // namespace tovran::search
