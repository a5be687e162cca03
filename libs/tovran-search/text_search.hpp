#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovran-search/clock.hpp"
#include "tovran-search/mask.hpp"
#include "tovran-search/pattern.hpp"
#include "tovran-search/searcher.hpp"
#include "tovran-search/walker.hpp"
#include "tovran-work/cancel.hpp"
#include "tovran-work/fd.hpp"

namespace tovran::search {

struct TextSearchOptions {
  std::string query;      // empty: no search
  std::string file_mask;  // empty: every file
  std::uint64_t max_results = UINT64_MAX;
  std::uint64_t max_files_scanned = UINT64_MAX;
  std::uint64_t max_matches = UINT64_MAX;
  bool case_sensitive = false;
  bool whole_word = false;
  bool regex = false;
  bool respect_ignore = true;
};

// Positions count characters of the line decoded as UTF-8 with replacement.
struct TextMatch {
  std::uint64_t line = 0;    // from 1
  std::uint64_t column = 0;  // from 1
  std::uint64_t length = 0;
  std::string text;          // the line, shortened around the match
  std::uint64_t start = 0;   // where the match begins in `text`, from 0

  bool operator==(const TextMatch&) const = default;
};

struct TextSearchResult {
  std::filesystem::path path;
  std::string name;
  std::string relative;
  std::vector<TextMatch> matches;
};

struct TextSearchOutcome {
  std::vector<TextSearchResult> results;  // sorted by `relative`
  std::optional<std::string> error;       // a refused pattern; then nothing was searched
  std::uint64_t file_count = 0;
  std::uint64_t match_count = 0;
  std::uint64_t files_scanned = 0;
  double elapsed_ms = 0;
  bool truncated = false;
};

inline constexpr std::uint64_t MAX_FILE_SIZE = 2 * 1024 * 1024;
inline constexpr std::size_t MAX_MATCHES_PER_FILE = 10'000;

std::string build_pattern(const TextSearchOptions& options);

// Which ends of a literal whole-word match must not touch another word character.
struct WordEdges {
  bool start = false;
  bool end = false;
};

// One running text search, shared by all its worker threads.
class Scan {
 public:
  // What each worker thread owns: its copies of the matcher and the prefilter, its searcher, and
  // the results it found. They join the scan's when the worker ends or the scan finishes,
  // whichever comes first: workers finding files at the same time queued on one shared list.
  struct Worker {
    Worker(Scan& scan, const Pattern& pattern, const std::optional<Pattern>& prefilter)
        : matcher(pattern), prefilter(prefilter), searcher(this->prefilter ? &*this->prefilter : nullptr),
          scan_(scan) {}
    ~Worker();
    Worker(const Worker&) = delete;
    Matcher matcher;
    std::optional<Matcher> prefilter;
    LineSearcher searcher;

   private:
    friend class Scan;
    Scan& scan_;
    std::vector<TextSearchResult> found_;
    std::uint64_t scanned_ = 0;  // files counted here while no limit needs the shared count
  };

  // A ready scan, or the finished outcome of an empty query or a refused pattern.
  static std::variant<std::unique_ptr<Scan>, TextSearchOutcome> start(const TextSearchOptions& options,
                                                                        Cancel cancel);

  // A worker for one thread; it must end before the scan does, and scan nothing after `finish`.
  std::unique_ptr<Worker> worker();

  // The contents of one file: bytes in memory (with their facts, when known) or an opened file
  // (an empty Fd when it could not be opened: it counts as scanned and yields nothing).
  struct Source {
    const std::string_view* bytes = nullptr;
    const TextFacts* facts = nullptr;
    const Fd* file = nullptr;
    const struct stat* metadata = nullptr;  // of `file`, when already read
  };

  // Searches one file; false to stop searching.
  bool scan(Worker& worker, const std::string& path, std::string_view name, std::string_view relative,
            const Source& source);

  // Part of the tree or a file could not be read for want of descriptors or memory: the outcome
  // says it may be incomplete instead of looking whole.
  void missed_part() { truncated_.store(true, std::memory_order_relaxed); }

  // The limit and cancellation tests made before each candidate file; true to stop.
  bool should_stop();

  TextSearchOutcome finish();

  const Mask& mask() const { return mask_; }
  const TextSearchOptions& options() const { return options_; }
  const Cancel& cancel() const { return cancel_; }

  Scan(TextSearchOptions options, Cancel cancel, Pattern pattern, std::optional<Pattern> prefilter,
       std::optional<WordEdges> edges, Mask mask, Instant started)
      : options_(std::move(options)), cancel_(std::move(cancel)), pattern_(std::move(pattern)), prefilter_(std::move(prefilter)),
        edges_(edges), mask_(std::move(mask)), started_(started) {}

 private:
  // A copy: callers may start a scan with a temporary, and the workers outlive the call.
  TextSearchOptions options_;
  Cancel cancel_;
  Pattern pattern_;
  // Finds, in a whole text at once, every line that may match: the query without its word
  // boundaries. Absent when the pattern could reach past a line; then each line is tested.
  std::optional<Pattern> prefilter_;
  std::optional<WordEdges> edges_;  // with a literal whole word: `pattern_` is the bare literal
  Mask mask_;
  Instant started_;
  // Whether a limit on files needs the shared count as they go; otherwise each worker counts its own.
  bool files_limited() const { return options_.max_files_scanned != UINT64_MAX; }
  // A worker's results and count join the scan's; with `mutex_` held.
  void gather(Worker& worker);

  std::mutex mutex_;  // guards the two below
  std::vector<TextSearchResult> results_;
  std::vector<Worker*> workers_;  // those not ended yet
  // Counted by every worker at every file under a limit: apart from the rest, which changes only
  // at a match.
  alignas(64) std::atomic<std::uint64_t> files_scanned_{0};
  alignas(64) std::atomic<std::uint64_t> file_count_{0};
  std::atomic<std::uint64_t> match_count_{0};
  std::atomic<bool> truncated_{false};
};

// Collects the matches of one file, line by line.
class Collector final : public LineSink {
 public:
  explicit Collector(Matcher& matcher, std::optional<WordEdges> edges = std::nullopt)
      : matcher_(matcher), edges_(edges) {}
  bool line(std::uint64_t number, std::string_view bytes) override { return matched(number, bytes); }
  bool matched(std::uint64_t number, std::string_view bytes);
  std::vector<TextMatch> matches;
  // Some line was too costly for the engine to finish: its later matches may be missing.
  bool gave_up = false;

 private:
  Matcher& matcher_;
  // A literal searched as a whole word: its matches are tested here, which costs far less than
  // look-arounds tried at every position of every line.
  std::optional<WordEdges> edges_;
  std::string scratch_;
};

// The preview of a match of characters [s, e) in a line.
TextMatch preview(std::string_view line, std::size_t s_byte, std::size_t e_byte);

// Searches the text files under the roots by walking them. Never fails.
TextSearchOutcome search_text(const Roots& roots, const TextSearchOptions& options, const Cancel& cancel);

}  // namespace tovran::search
