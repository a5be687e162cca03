#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tovran-search/blocks.hpp"
#include "tovran-search/clock.hpp"
#include "tovran-search/give_way.hpp"
#include "tovran-search/names.hpp"
#include "tovran-search/parallel_map.hpp"
#include "tovran-search/rule_sources.hpp"
#include "tovran-search/text_search.hpp"
#include "tovran-search/walker.hpp"
#include "tovran-work/cancel.hpp"

namespace tovran::search {

// Modification time as the file system gives it.
struct Modified {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const Modified&) const = default;
};

// Paths inside the index are kept as their text (a std::filesystem::path keeps a parsed copy of
// every component, which makes copying a 100,000-entry index slow). As keys they still compare
// by components: two texts are the same path when they differ only in runs of "/".
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const;
};
struct PathEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using PathSet = std::unordered_set<std::string, PathHash, PathEqual>;

namespace index {
struct Entry;
}
class Beneath;

// One regular file as a listing saw it.
struct Listed {
  std::string path;
  std::string relative;
  std::string name;
  std::optional<Modified> modified;
  std::uint64_t size = 0;
  bool touched = false;  // reported as changed: always reloaded, never carried over

  static Listed from(const index::Entry& entry);
};

namespace index {

struct Cached {
  std::shared_ptr<const Block> block;  // keeps `bytes` mapped
  std::string_view bytes;
  TextFacts facts;  // found once at load, so repeated searches skip those passes
};
struct Excluded {};  // empty, over 2 MiB or binary: never searched
struct OnDisk {};    // searchable, read from disk when searched

using Content = std::variant<Cached, Excluded, OnDisk>;

// What the disk says now of one entry, read by a partial refresh.
struct Seen {
  bool present = false;  // still a regular file (never looked at for an untouched Excluded entry)
  bool touched = false;  // reported as changed
  std::optional<Modified> modified;
  std::uint64_t size = 0;
};

// What the last metadata pass saw, kept for the next (a megabyte for 25,000 files): every check
// of a search past the re-check window needs one as large.
Spare<std::vector<Seen>>& spare_seen();

struct Entry {
  Content content;
  std::string path;
  std::string relative;
  std::string name;
  std::optional<Modified> modified;
  std::uint64_t size = 0;
  std::uint64_t version = 0;
};

// Consecutive entries of one folder, at most `most` of them: looked up through their folder,
// opened once, the kernel walks one component per file instead of the whole path.
struct Run {
  std::size_t begin, end;
};
inline constexpr std::size_t RUN_LENGTH = 128;
std::vector<Run> folder_runs(const std::vector<Entry>& entries, std::size_t most);

// Every entry made in the process takes the next value, so versions are unique and only grow.
inline std::atomic<std::uint64_t> VERSION{0};

Entry entry_for(const Listed& listed, Content content);

// The regular files under the roots, sorted by relative path (then path); absent when there are
// no roots, the walk was cancelled, or there are more than `max_files`. `give_way`, when given,
// is called before each entry.
// With `sources`, what the walk's ignore rules came from is recorded there, sealed.
std::optional<std::vector<Listed>> list(const Roots& roots, std::size_t max_files, const Cancel& cancel,
                                        const GiveWay& give_way = {}, ignore::Sources* sources = nullptr);

}  // namespace index

class Index;

struct Listing {
  std::vector<Listed> files;
  Instant started;
  std::shared_ptr<const ignore::Sources> sources;  // what its ignore rules came from
};

struct Refreshed {
  enum class Kind { unchanged, updated, failed } kind = Kind::failed;
  std::shared_ptr<const Index> index;  // with `updated`
};

// A saved result set of a text search over the index, offered to the next search.
struct Narrowing {
  Roots roots;
  std::string query;
  std::string file_mask;
  bool case_sensitive = false;
  bool respect_ignore = true;
  PathSet files;
  std::uint64_t version = 0;

  bool covers(const TextSearchOptions& options, const Roots& roots) const;
};

// Whether `query` is a longer form of `previous`, so that files without `previous` cannot hold it.
bool extends(std::string_view query, std::string_view previous, bool case_sensitive);

// An immutable snapshot of the regular files under a set of roots, with the contents of as many
// text files as its byte budget allows. Refreshing makes a new Index that shares what did not change.
class Index {
 public:
  Roots roots;
  std::vector<index::Entry> entries;
  Instant listed_at;
  std::unordered_map<std::string, std::size_t, PathHash, PathEqual> by_path;
  // The entries in runs of one folder (RUN_LENGTH at most), the unit of every parallel pass over
  // them: made once, not on each search's path before its workers start.
  std::vector<index::Run> runs;
  std::uint64_t cached_bytes = 0;
  std::uint64_t version = 0;
  std::size_t max_files = 0;
  std::uint64_t budget = 0;
  // What the ignore rules of the listing came from; null for an index assembled without a walk.
  std::shared_ptr<const ignore::Sources> rule_sources;

  // `give_way`, when given, is called before each file is listed or read.
  static std::optional<Index> build(const Roots& roots, std::size_t max_files, std::uint64_t budget,
                                    const Cancel& cancel, const GiveWay& give_way = {});

  enum class Scope { full, partial };
  Refreshed refresh(Scope scope, const std::vector<std::filesystem::path>& touched, const Cancel& cancel) const;
  // The two halves of a partial refresh: what the disk says of entries [begin, end) now, written
  // to `seen` at their own positions, and the index those answers make.
  void look(std::size_t begin, std::size_t end, const PathSet& touched, const Beneath& beneath,
            index::Seen* seen) const;
  Refreshed apply(const std::vector<index::Seen>& seen, const Cancel& cancel) const;
  bool knows_all(const std::vector<std::filesystem::path>& paths) const;
  std::optional<Listing> list_again(const Cancel& cancel, const GiveWay& give_way = {}) const;
  // `unchanged` when the listing names every entry as it is, in order: nothing is copied.
  Refreshed with_listing(const Listing& listing, const Cancel& cancel, const GiveWay& give_way = {}) const;
  // Whether the roots were last listed, by this index or by a re-listing that found it unchanged
  // at `confirmed`, long enough ago to list them again.
  bool listing_stale(Instant confirmed = {}) const;
  // Whether an ignore file (or what decides which ones count) changed since the listing, so that
  // the listing may hold files the rules now leave out or miss files they now let in: a metadata
  // read per file the rules came from, no walk.
  bool rules_changed() const;
  // Whether the path is one of the files the listing's rules came from (or were looked for in).
  bool rules_came_from(std::string_view path) const;

  // Searches over the index (no disk walk): text with an optional narrowing, exact names, ranked names.
  std::pair<TextSearchOutcome, std::shared_ptr<const Narrowing>> search_text(
      const TextSearchOptions& options, const std::shared_ptr<const Narrowing>& narrowing,
      const Cancel& cancel) const;
  // A text search that checks every entry against the disk as it goes, so that it answers as a
  // partial refresh followed by a search would, without waiting for the whole metadata pass
  // first: a changed entry is searched from disk. `seen` (one per entry) is what `apply` takes.
  struct Checked {
    TextSearchOutcome outcome;
    std::shared_ptr<const Narrowing> narrowing;
    std::vector<index::Seen> seen;
  };
  Checked search_text_checking(const TextSearchOptions& options, const std::shared_ptr<const Narrowing>& narrowing,
                               const std::vector<std::filesystem::path>& touched, const Cancel& cancel) const;
  std::vector<std::vector<FileMatch>> find_named(const std::vector<std::string>& names, std::size_t limit) const;
  std::vector<FileMatch> search_files(std::string_view query, std::size_t limit) const;

 private:
  // Searches every entry the narrowing leaves; with `seen`, each run of entries is looked up on
  // disk first and a changed entry searched from disk.
  void search_entries(Scan& scan, const Narrowing* narrow, const PathSet& touched, index::Seen* seen) const;
  std::shared_ptr<const Narrowing> narrowing_of(const TextSearchOptions& options, const TextSearchOutcome& outcome,
                                                const Cancel& cancel) const;
};

namespace index {
// `give_way`, when given, is called before each file that is read.
std::optional<Index> assemble(const Roots& roots, std::vector<Listed> files, const Index* previous,
                              std::size_t max_files, std::uint64_t budget, Instant listed_at, const Cancel& cancel,
                              const GiveWay& give_way = {});
}

}  // namespace tovran::search
