#include "tovran-search/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "tovran-search/beneath.hpp"
#include "tovran-search/blocks.hpp"
#include "tovran-work/text.hpp"

namespace tovran::search {

namespace {

constexpr std::size_t SNIFF = 1024;
constexpr auto LISTING_AGE = std::chrono::seconds(2);

Modified modified_of(const struct stat& st) { return Modified{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

bool utf16_marked(std::string_view b) {
  return b.size() >= 2 && ((b[0] == '\xFF' && b[1] == '\xFE') || (b[0] == '\xFE' && b[1] == '\xFF'));
}

// Reads from `fd` into `into` until `until` bytes are in or the file ends; false on a read error.
bool fill(int fd, char* into, std::size_t& have, std::size_t until) {
  while (have < until) {
    const ssize_t n = ::read(fd, into + have, until - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// Empty, or a NUL in the first bytes: never searched. UTF-16 with a mark is full of NULs yet
// searchable: the searcher transcodes it, as in a walk.
bool binary(std::string_view head) {
  return head.empty() || (!utf16_marked(head) && head.find('\0') != std::string_view::npos);
}

// Opens a listed file for reading. No link is followed on the way from the root: walks never
// follow them, and a file or folder swapped for a link must not bring in what lies outside.
Fd open_listed(const Listed& listed, const Beneath& beneath) {
  Fd file = beneath.open(listed.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (file && (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))) return Fd();
  return file;
}

// What the first bytes of a file say, for granting the budget before anything is kept.
enum class Sniffed { text, binary, unreadable };

Sniffed sniff(const Listed& listed, const Beneath& beneath) {
  const Fd file = open_listed(listed, beneath);
  char head[SNIFF];
  std::size_t have = 0;
  if (!file || !fill(file.get(), head, have, SNIFF)) return Sniffed::unreadable;
  return binary(std::string_view(head, have)) ? Sniffed::binary : Sniffed::text;
}

// Reads a file for the cache into the writer's block. A binary file costs nothing beyond its
// first bytes, which the next file overwrites.
index::Content load(const Listed& listed, const Beneath& beneath, BlockWriter& writer) {
  const Fd file = open_listed(listed, beneath);
  if (!file) return index::OnDisk{};
  // A file that has grown past the largest searchable size since it was listed stays on disk
  // rather than pushing the cache past its budget.
  const std::size_t cap = MAX_FILE_SIZE + 1;
  char* room = writer.reserve(cap);
  if (!room) return index::OnDisk{};
  std::size_t have = 0;
  if (!fill(file.get(), room, have, SNIFF)) return index::OnDisk{};
  if (binary(std::string_view(room, have))) return index::Excluded{};
  if (!fill(file.get(), room, have, cap) || have >= cap) return index::OnDisk{};
  const std::string_view bytes(room, have);
  std::string scratch;
  const TextFacts facts = utf16_marked(bytes) ? TextFacts{} : facts_of(decode_marked(bytes, scratch));
  return index::Cached{writer.commit(have), bytes, facts};
}

// What assembly does with one listed file.
struct Plan {
  enum class Kind { keep, keep_without_bytes, load, leave_on_disk, exclude } kind;
  const index::Entry* carried = nullptr;
};

}  // namespace

std::size_t PathHash::operator()(std::string_view path) const {
  // FNV-1a over the bytes, runs of separators counted once.
  std::uint64_t h = 1469598103934665603ull;
  bool slash = false;
  for (const char c : path) {
    if (c == '/') {
      if (slash) continue;
      slash = true;
    } else {
      slash = false;
    }
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

bool PathEqual::operator()(std::string_view a, std::string_view b) const {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] != b[j]) return false;
    if (a[i] == '/') {
      while (i + 1 < a.size() && a[i + 1] == '/') ++i;
      while (j + 1 < b.size() && b[j + 1] == '/') ++j;
    }
    ++i;
    ++j;
  }
  return i == a.size() && j == b.size();
}

namespace index {

std::vector<Run> folder_runs(const std::vector<Entry>& entries, std::size_t most) {
  std::vector<Run> runs;
  std::string_view folder;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view path = entries[i].path;
    const auto here = path.substr(0, std::min(path.rfind('/'), path.size()));
    if (!runs.empty() && here == folder && runs.back().end - runs.back().begin < most) {
      runs.back().end = i + 1;
    } else {
      runs.push_back({i, i + 1});
      folder = here;
    }
  }
  return runs;
}

}  // namespace index

Listed Listed::from(const index::Entry& e) { return Listed{e.path, e.relative, e.name, e.modified, e.size, false}; }

namespace index {

Entry entry_for(const Listed& listed, Content content) {
  return Entry{std::move(content), listed.path,   listed.relative, listed.name,
               listed.modified,    listed.size, VERSION.fetch_add(1, std::memory_order_relaxed) + 1};
}

std::optional<std::vector<Listed>> list(const Roots& roots, std::size_t max_files, const Cancel& cancel,
                                        const GiveWay& give_way, ignore::Sources* sources) {
  auto w = walker(roots, true);
  if (!w) return std::nullopt;
  w->sources = sources;
  std::atomic<std::size_t> count{0};
  std::mutex mutex;
  std::vector<Listed> files;
  const bool whole = w->run([&]() -> Visitor {
    return [&](const WalkEntry& e) {
      if (give_way) give_way();
      if (cancel.is_cancelled() || count.load(std::memory_order_relaxed) > max_files) return Visit::stop;
      if (e.type() != FileType::file) return Visit::go_on;
      const auto* st = e.metadata();
      if (!st) return Visit::go_on;
      count.fetch_add(1, std::memory_order_relaxed);
      Listed listed{std::string(e.path()), text::lossy_utf8(e.relative_bytes()),
                    text::lossy_utf8(e.name()), modified_of(*st), static_cast<std::uint64_t>(st->st_size), false};
      std::lock_guard lock(mutex);
      files.push_back(std::move(listed));
      return Visit::go_on;
    };
  });
  // A listing missing folders it could not open for want of descriptors would make an index that
  // hides their files until the next re-listing.
  if (!whole || cancel.is_cancelled() || count.load() > max_files) return std::nullopt;
  if (sources) sources->seal();
  std::stable_sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) {
    if (const int c = a.relative.compare(b.relative); c != 0) return c < 0;
    return std::filesystem::path(a.path).compare(std::filesystem::path(b.path)) < 0;
  });
  return files;
}

namespace {

struct Planned {
  std::vector<Plan> plans;
  bool short_of_budget = false;  // some searchable file could not be held
  std::uint64_t to_load = 0;     // bytes planned for loading
};

// The budget is granted in listing order. Files known to be binary are left out of it.
Planned plan_files(const std::vector<Listed>& files, const Index* previous, std::uint64_t budget,
                   const std::vector<bool>& known_binary) {
  Planned out;
  out.plans.reserve(files.size());
  std::uint64_t sum = 0;
  auto load_or = [&](std::uint64_t size, Plan otherwise) {
    if (sum + size <= budget) {
      sum += size;
      out.to_load += size;
      out.plans.push_back({Plan::Kind::load, nullptr});
    } else {
      out.short_of_budget = true;
      out.plans.push_back(otherwise);
    }
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const bool is_binary = !known_binary.empty() && known_binary[i];
    const Entry* carried = nullptr;
    if (previous && !f.touched && f.modified) {
      if (auto it = previous->by_path.find(f.path); it != previous->by_path.end()) {
        const auto& e = previous->entries[it->second];
        if (e.size == f.size && e.modified && *e.modified == *f.modified) carried = &e;
      }
    }
    if (carried) {
      if (const auto* cached = std::get_if<Cached>(&carried->content)) {
        const auto n = cached->bytes.size();
        if (sum + n <= budget) {
          sum += n;
          out.plans.push_back({Plan::Kind::keep, carried});
        } else {
          out.short_of_budget = true;
          out.plans.push_back({Plan::Kind::keep_without_bytes, carried});
        }
      } else if (std::holds_alternative<Excluded>(carried->content)) {
        out.plans.push_back({Plan::Kind::keep, carried});
      } else if (is_binary) {
        out.plans.push_back({Plan::Kind::exclude, nullptr});
      } else {
        load_or(f.size, {Plan::Kind::keep, carried});
      }
      continue;
    }
    if (f.size == 0 || f.size > MAX_FILE_SIZE || is_binary) {
      out.plans.push_back({Plan::Kind::exclude, nullptr});
    } else {
      load_or(f.size, {Plan::Kind::leave_on_disk, nullptr});
    }
  }
  return out;
}

}  // namespace

std::optional<Index> assemble(const Roots& roots, std::vector<Listed> files, const Index* previous,
                              std::size_t max_files, std::uint64_t budget, Instant listed_at, const Cancel& cancel,
                              const GiveWay& give_way) {
  const Beneath beneath(roots);
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;

  auto planned = plan_files(files, previous, budget, {});
  if (planned.short_of_budget) {
    // Binary files are found only by reading them; granting them budget they never use would
    // leave text files after them on disk. So when the budget runs short, every file that might
    // be loaded is sniffed first and the budget granted again without the binary ones.
    auto sniffed = parallel_map<Sniffed, std::size_t>(order, [&](const std::size_t& i) {
      const auto kind = planned.plans[i].kind;
      const bool maybe_loaded = kind == Plan::Kind::load || kind == Plan::Kind::leave_on_disk ||
                                (kind == Plan::Kind::keep && std::holds_alternative<OnDisk>(planned.plans[i].carried->content));
      if (!maybe_loaded || cancel.is_cancelled()) return Sniffed::text;
      if (give_way) give_way();
      return sniff(files[i], beneath);
    });
    if (!sniffed || cancel.is_cancelled()) return std::nullopt;
    std::vector<bool> known_binary(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) known_binary[i] = (*sniffed)[i] == Sniffed::binary;
    planned = plan_files(files, previous, budget, known_binary);
  }
  const auto& plans = planned.plans;

  constexpr std::uint64_t SMALLEST_BLOCK = 4u << 20, LARGEST_BLOCK = 32u << 20;
  BlockWriters writers(static_cast<std::size_t>(std::clamp(planned.to_load, SMALLEST_BLOCK, LARGEST_BLOCK)));
  auto results = parallel_map<std::optional<Entry>, std::size_t>(order, [&](const std::size_t& i) -> std::optional<Entry> {
    if (cancel.is_cancelled()) return std::nullopt;
    const auto& plan = plans[i];
    switch (plan.kind) {
      case Plan::Kind::keep: return *plan.carried;
      case Plan::Kind::keep_without_bytes: {
        Entry e = *plan.carried;
        e.content = OnDisk{};
        return e;
      }
      case Plan::Kind::leave_on_disk: return entry_for(files[i], OnDisk{});
      case Plan::Kind::exclude: return entry_for(files[i], Excluded{});
      case Plan::Kind::load: {
        if (give_way) give_way();
        auto writer = writers.take();
        auto content = load(files[i], beneath, *writer);
        writers.give_back(std::move(writer));
        return entry_for(files[i], std::move(content));
      }
    }
    return std::nullopt;
  });
  if (!results || cancel.is_cancelled()) return std::nullopt;

  Index index;
  index.roots = roots;
  index.listed_at = listed_at;
  index.max_files = max_files;
  index.budget = budget;
  if (previous) index.rule_sources = previous->rule_sources;  // a fresh listing brings its own
  index.entries.reserve(results->size());
  index.by_path.reserve(results->size());
  for (auto& r : *results) {
    if (!r) return std::nullopt;
    if (const auto* cached = std::get_if<Cached>(&r->content)) index.cached_bytes += cached->bytes.size();
    index.version = std::max(index.version, r->version);
    index.by_path[r->path] = index.entries.size();  // a later copy of a path wins
    index.entries.push_back(std::move(*r));
  }
  index.runs = folder_runs(index.entries, RUN_LENGTH);
  return index;
}

}  // namespace index

std::optional<Index> Index::build(const Roots& roots, std::size_t max_files, std::uint64_t budget,
                                  const Cancel& cancel, const GiveWay& give_way) {
  const Instant started = now();
  auto sources = std::make_shared<ignore::Sources>();
  auto listed = index::list(roots, max_files, cancel, give_way, sources.get());
  if (!listed) return std::nullopt;
  auto index = index::assemble(roots, std::move(*listed), nullptr, max_files, budget, started, cancel, give_way);
  if (index) index->rule_sources = std::move(sources);
  return index;
}

Refreshed Index::refresh(Scope scope, const std::vector<std::filesystem::path>& touched, const Cancel& cancel) const {
  auto updated = [](std::optional<Index> index) {
    if (!index) return Refreshed{Refreshed::Kind::failed, nullptr};
    return Refreshed{Refreshed::Kind::updated, std::make_shared<const Index>(std::move(*index))};
  };
  if (scope == Scope::full) {
    const Instant started = now();
    auto sources = std::make_shared<ignore::Sources>();
    auto listed = index::list(roots, max_files, cancel, {}, sources.get());
    if (!listed) return Refreshed{};
    auto index = index::assemble(roots, std::move(*listed), this, max_files, budget, started, cancel);
    if (index) index->rule_sources = std::move(sources);
    return updated(std::move(index));
  }

  PathSet set;
  for (const auto& p : touched) set.insert(p.native());
  const Beneath beneath(roots);
  auto seen = index::spare_seen().take();
  seen.assign(entries.size(), index::Seen{});
  const auto looked = index::parallel_map<bool, index::Run>(runs, [&](const index::Run& r) {
    look(r.begin, r.end, set, beneath, seen.data());
    return true;
  });
  auto refreshed = looked ? apply(seen, cancel) : Refreshed{};
  index::spare_seen().give_back(std::move(seen));
  return refreshed;
}

void Index::look(std::size_t begin, std::size_t end, const PathSet& touched, const Beneath& beneath,
                 index::Seen* seen) const {
  std::optional<Fd> dir;  // opened on the first entry that needs the disk
  std::string_view dir_of;
  bool dir_short = false;  // the folder could not be opened for want of descriptors or memory
  for (std::size_t i = begin; i < end; ++i) {
    const auto& e = entries[i];
    index::Seen& s = seen[i];
    s = index::Seen{};
    s.touched = !touched.empty() && touched.contains(e.path);
    // What the index knew stands for an entry whose metadata is not read, or could not be for want
    // of descriptors or memory: that says nothing of the file, and taking it for gone would hide
    // the file from the searches after it.
    const auto keep = [&] {
      s.present = true;
      s.modified = e.modified;
      s.size = e.size;
    };
    if (std::holds_alternative<index::Excluded>(e.content) && !s.touched) {
      keep();
      continue;
    }
    const auto slash = e.path.rfind('/');
    const std::string_view folder = std::string_view(e.path).substr(0, slash == std::string::npos ? 0 : slash);
    // No link is followed on the way: a file or folder replaced by a link leaves the index, as
    // a walk would not follow it either.
    if (!dir || folder != dir_of) {
      dir = beneath.folder_of(e.path);
      dir_of = folder;
      dir_short = !*dir && short_of_resources(errno);
    }
    if (!*dir) {
      if (dir_short) keep();
      continue;
    }
    const char* name = e.path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    struct stat st;
    if (::fstatat(dir->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (short_of_resources(errno)) keep();
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    s.present = true;
    s.modified = modified_of(st);
    s.size = static_cast<std::uint64_t>(st.st_size);
  }
}

Refreshed Index::apply(const std::vector<index::Seen>& seen, const Cancel& cancel) const {
  bool same = true;
  for (std::size_t i = 0; i < entries.size() && same; ++i) {
    const auto& s = seen[i];
    same = !s.touched && s.present && s.size == entries[i].size && s.modified == entries[i].modified;
  }
  if (same) return Refreshed{Refreshed::Kind::unchanged, nullptr};
  std::vector<Listed> present;
  present.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& s = seen[i];
    if (!s.present) continue;
    const auto& e = entries[i];
    present.push_back(Listed{e.path, e.relative, e.name, s.modified, s.size, s.touched});
  }
  auto index = index::assemble(roots, std::move(present), this, max_files, budget, listed_at, cancel);
  if (!index) return Refreshed{};
  return Refreshed{Refreshed::Kind::updated, std::make_shared<const Index>(std::move(*index))};
}

bool Index::knows_all(const std::vector<std::filesystem::path>& paths) const {
  return std::all_of(paths.begin(), paths.end(), [&](const auto& p) { return by_path.contains(p.native()); });
}

std::optional<Listing> Index::list_again(const Cancel& cancel, const GiveWay& give_way) const {
  const Instant started = now();
  auto sources = std::make_shared<ignore::Sources>();
  auto listed = index::list(roots, max_files, cancel, give_way, sources.get());
  if (!listed) return std::nullopt;
  return Listing{std::move(*listed), started, std::move(sources)};
}

Refreshed Index::with_listing(const Listing& listing, const Cancel& cancel, const GiveWay& give_way) const {
  const auto& files = listing.files;
  // New rules with the same files still make a new index: it must hold what they came from.
  const bool same_sources = !listing.sources || (rule_sources && *listing.sources == *rule_sources);
  const bool same = same_sources && files.size() == entries.size() &&
                    std::equal(files.begin(), files.end(), entries.begin(), [](const Listed& f, const index::Entry& e) {
                      return !f.touched && f.size == e.size && f.modified == e.modified && f.path == e.path &&
                             f.relative == e.relative && f.name == e.name;
                    });
  if (same) return Refreshed{Refreshed::Kind::unchanged, nullptr};
  auto index = index::assemble(roots, listing.files, this, max_files, budget, listing.started, cancel, give_way);
  if (!index) return Refreshed{};
  if (listing.sources) index->rule_sources = listing.sources;
  return Refreshed{Refreshed::Kind::updated, std::make_shared<const Index>(std::move(*index))};
}

namespace index {

Spare<std::vector<Seen>>& spare_seen() {
  static auto* spare = new Spare<std::vector<Seen>>(16u << 20);
  return *spare;
}

}  // namespace index

bool Index::rules_changed() const { return rule_sources && rule_sources->changed(); }

bool Index::rules_came_from(std::string_view path) const { return rule_sources && rule_sources->holds(path); }

bool Index::listing_stale(Instant confirmed) const { return now() - std::max(listed_at, confirmed) > LISTING_AGE; }

}  // namespace tovran::search
