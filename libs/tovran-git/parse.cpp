#include "tovran-git/parse.hpp"

#include <charconv>
#include <unordered_map>

#include "tovran-work/text.hpp"

namespace tovran::git {
namespace {

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::vector<std::string_view> split(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + separator.size();
  }
}

template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> read_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;  // "+-5" is no number
  }
  int64_t value{};
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// One character: an ASCII byte, or a lead byte with its continuation bytes.
std::size_t char_length(std::string_view s, std::size_t at) {
  std::size_t n = 1;
  while (at + n < s.size() && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80) ++n;
  return n;
}

FileStatus status_from_letter(std::string_view letter) {
  if (letter.size() != 1) return FileStatus::unknown;
  switch (letter[0]) {
    case 'M': return FileStatus::modified;
    case 'A': return FileStatus::added;
    case 'D': return FileStatus::deleted;
    case 'R': return FileStatus::renamed;
    case 'C': return FileStatus::copied;
    case '?': return FileStatus::untracked;
    case '!': return FileStatus::ignored;
    case 'U': return FileStatus::conflicted;
    default: return FileStatus::unknown;
  }
}

std::string conflict_kind(std::string_view xy) {
  if (xy == "DD") return "both deleted";
  if (xy == "AU") return "added by us";
  if (xy == "UD") return "deleted by them";
  if (xy == "UA") return "added by them";
  if (xy == "DU") return "deleted by us";
  if (xy == "AA") return "both added";
  if (xy == "UU") return "both modified";
  return "conflicted";
}

void read_status_header(std::string_view rest, Status& status) {
  constexpr std::string_view unborn = "No commits yet on ";
  if (rest.starts_with(unborn)) rest.remove_prefix(unborn.size());
  if (rest.starts_with("HEAD (no branch)")) {
    status.detached = true;
    status.branch = "HEAD";
    return;
  }
  std::string_view name = rest;
  std::optional<std::string_view> tracking;
  if (const auto at = rest.find(" ["); at != std::string_view::npos) {
    name = rest.substr(0, at);
    tracking = rest.substr(at + 2);
  }
  if (const auto dots = name.find("..."); dots != std::string_view::npos) {
    status.branch = std::string(name.substr(0, dots));
    const std::string_view upstream = name.substr(dots + 3);
    if (!upstream.empty()) status.upstream = std::string(upstream);
  } else {
    status.branch = std::string(name);
  }
  if (tracking) {
    status.ahead = tracking_count(*tracking, "ahead");
    status.behind = tracking_count(*tracking, "behind");
  }
}

bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> nonempty_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text::trim(text))) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::optional<uint32_t> read_u32(std::string_view text) { return read_unsigned<uint32_t>(text); }
std::optional<uint64_t> read_u64(std::string_view text) { return read_unsigned<uint64_t>(text); }

uint32_t tracking_count(std::string_view text, std::string_view word) {
  const auto at = text.find(word);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = text::trim_start(text.substr(at + word.size()));
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return read_u32(rest.substr(0, digits)).value_or(0);
}

Status parse_status(std::string_view output, const std::filesystem::path& root) {
  Status status;
  status.is_repository = true;
  status.root = root;
  std::vector<std::string_view> fields;
  for (std::string_view field : split(output, std::string_view("\0", 1))) {
    if (!field.empty()) fields.push_back(field);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    if (field.starts_with("## ")) {
      read_status_header(field.substr(3), status);
      continue;
    }
    const std::size_t x_length = char_length(field, 0);
    const std::string_view x = field.substr(0, x_length);
    const std::string_view y =
        field.size() > x_length ? field.substr(x_length, char_length(field, x_length)) : std::string_view(" ");
    // Git's two letters and a space come first; the path is every byte after them, as the file
    // system holds it (a name may start with any byte, UTF-8 or not).
    std::string path;
    if (field.size() >= 4) path = std::string(field.substr(3));
    FileChange change;
    change.absolute_path = root / path;
    change.path = std::move(path);

    // git prints the source path after any rename or copy, also one found in the working tree
    // (an intent-to-add file under a new name shows as " R"), and that field is never an entry.
    const bool moved = x == "R" || x == "C" || y == "R" || y == "C";
    std::optional<std::string> original;
    if (moved && i + 1 < fields.size()) original = std::string(fields[++i]);
    if (x != "R" && x != "C") original.reset();

    const std::string xy = std::string(x) + std::string(y);
    if (x == "U" || y == "U" || xy == "AA" || xy == "DD") {
      change.status = FileStatus::conflicted;
      change.conflict_kind = conflict_kind(xy);
      status.conflicted.push_back(std::move(change));
    } else if (x == "?") {
      change.status = FileStatus::untracked;
      status.unstaged.push_back(std::move(change));
    } else {
      if (x != " ") {
        FileChange staged = change;
        staged.status = status_from_letter(x);
        staged.staged = true;
        staged.original_path = std::move(original);
        status.staged.push_back(std::move(staged));
      }
      if (y != " ") {
        change.status = status_from_letter(y);
        status.unstaged.push_back(std::move(change));
      }
    }
  }
  return status;
}

std::vector<Branch> parse_branches(std::string_view output) {
  std::vector<Branch> branches;
  for (std::string_view line : split_lines(output)) {
    if (is_blank(line)) continue;
    const auto fields = split(line, "\t");
    Branch branch;
    branch.name = std::string(fields[0]);
    if (branch.name.empty()) continue;
    const std::string_view full = fields.size() >= 5 ? fields[4] : std::string_view();
    if (full.ends_with("/HEAD") || fields[0].ends_with("/HEAD")) continue;
    branch.current = fields.size() >= 2 && fields[1] == "*";
    branch.remote = full.starts_with("refs/remotes/");
    if (fields.size() >= 3 && !fields[2].empty()) branch.upstream = std::string(fields[2]);
    const std::string_view tracking = fields.size() >= 4 ? fields[3] : std::string_view();
    branch.ahead = tracking_count(tracking, "ahead");
    branch.behind = tracking_count(tracking, "behind");
    branches.push_back(std::move(branch));
  }
  return branches;
}

std::vector<Worktree> parse_worktrees(std::string_view output) {
  std::vector<Worktree> worktrees;
  std::optional<Worktree> current;
  // With -z every attribute ends in a NUL and its value stands exactly as git holds it, so a path
  // may hold a line feed or end in a space.
  const bool separated = output.find('\0') != std::string_view::npos;
  const auto lines = separated ? split(output, std::string_view("\0", 1)) : split_lines(output);
  for (std::string_view line : lines) {
    if (!separated) line = text::trim_end(line);
    std::string_view key = line;
    std::string_view value;
    if (const auto space = line.find(' '); space != std::string_view::npos) {
      key = line.substr(0, space);
      value = separated ? line.substr(space + 1) : text::trim(line.substr(space + 1));
    }
    if (key == "worktree") {
      if (current) worktrees.push_back(std::move(*current));
      current = Worktree{};
      current->path = std::string(value);
      current->main = worktrees.empty();
      continue;
    }
    if (!current) continue;
    if (key == "HEAD") {
      current->head = std::string(value);
    } else if (key == "branch") {
      if (value.starts_with("refs/heads/")) value.remove_prefix(11);
      current->branch = std::string(value);
    } else if (key == "bare") {
      current->bare = true;
    } else if (key == "detached") {
      current->detached = true;
    } else if (key == "locked") {
      current->locked = true;
      if (!value.empty()) current->lock_reason = std::string(value);
    } else if (key == "prunable") {
      current->prunable = true;
    }
  }
  if (current) worktrees.push_back(std::move(*current));
  return worktrees;
}

std::vector<StashEntry> parse_stash_list(std::string_view output) {
  std::vector<StashEntry> entries;
  for (std::string_view line : split_lines(output)) {
    if (is_blank(line)) continue;
    StashEntry entry;
    entry.index = entries.size();
    if (const auto tab = line.find('\t'); tab != std::string_view::npos) entry.message = std::string(line.substr(tab + 1));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<Commit> parse_commit(std::string_view record) {
  if (is_blank(record)) return std::nullopt;
  while (record.starts_with('\n')) record.remove_prefix(1);
  const auto fields = split(record, "\x1f");
  auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string_view(); };
  Commit commit;
  commit.hash = field(0);
  commit.short_hash = field(1);
  commit.subject = field(2);
  commit.body = text::trim(field(3));
  commit.author = field(4);
  commit.email = field(5);
  commit.date = field(6);
  commit.relative_date = field(7);
  for (std::string_view parent : split(field(8), " ")) {
    if (!parent.empty()) commit.parents.emplace_back(parent);
  }
  for (std::string_view ref : split(field(9), ", ")) {
    ref = text::trim(ref);
    if (!ref.empty()) commit.refs.emplace_back(ref);
  }
  return commit;
}

std::vector<Commit> parse_log(std::string_view output) {
  std::vector<Commit> commits;
  LogStream stream([&](Commit&& commit) { commits.push_back(std::move(commit)); });
  stream.feed(output);
  stream.finish();
  return commits;
}

void LogStream::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end = pending_.find('\x1e', scanned_); end != std::string::npos;
       end = pending_.find('\x1e', start)) {
    take(std::string_view(pending_).substr(start, end - start));
    start = end + 1;
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
}

void LogStream::finish() {
  take(pending_);
  pending_.clear();
  scanned_ = 0;
}

void LogStream::take(std::string_view record) {
  // A record end is ASCII and so never inside a character: records mend their own bad bytes.
  std::string mended;
  if (!text::is_valid_utf8(record)) {
    mended = text::lossy_utf8(record);
    record = mended;
  }
  if (auto commit = parse_commit(record)) sink_(std::move(*commit));
}

std::string rename_text(std::string_view a, std::string_view b) {
  // git's own short form of a rename: the common leading and trailing folders stay outside braces,
  // as in "src/{old => new}/main.c".
  std::size_t prefix = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) {
    if (a[i] == '/') prefix = i + 1;
  }
  std::size_t suffix = 0;
  const std::size_t adjust = prefix ? 1 : 0;
  for (std::size_t k = 0; k <= a.size() && k <= b.size(); ++k) {
    // k counts from the end: position a.size() - k, where k == 0 is the terminator both share.
    const std::ptrdiff_t ia = static_cast<std::ptrdiff_t>(a.size() - k);
    const std::ptrdiff_t ib = static_cast<std::ptrdiff_t>(b.size() - k);
    if (ia < static_cast<std::ptrdiff_t>(prefix - adjust) || ib < static_cast<std::ptrdiff_t>(prefix - adjust)) break;
    const char ca = k == 0 ? '\0' : a[ia];
    const char cb = k == 0 ? '\0' : b[ib];
    if (ca != cb) break;
    if (ca == '/') suffix = k;
  }
  const std::size_t a_mid = a.size() >= prefix + suffix ? a.size() - prefix - suffix : 0;
  const std::size_t b_mid = b.size() >= prefix + suffix ? b.size() - prefix - suffix : 0;
  std::string out;
  const bool braces = prefix + suffix > 0;
  if (braces) out.append(a.substr(0, prefix)).push_back('{');
  out.append(a.substr(prefix, a_mid)).append(" => ").append(b.substr(prefix, b_mid));
  if (braces) out.append("}").append(a.substr(a.size() - suffix));
  return out;
}

std::vector<CommitFile> parse_numstat(std::string_view output) {
  const auto fields = split(output, std::string_view("\0", 1));
  std::vector<FileStatus> raw;
  std::vector<CommitFile> files;
  std::size_t i = 0;
  auto next = [&]() -> std::string_view { return i < fields.size() ? fields[i++] : std::string_view(); };
  while (i < fields.size()) {
    std::string_view field = next();
    // A blank field between the raw and the numstat part carries no file.
    if (is_blank(field)) continue;
    if (field.starts_with(':')) {
      const std::string_view head = text::trim_end(field.substr(1));
      const auto space = head.find_last_of(" \t\n\r\v\f");
      const std::string_view code = space == std::string_view::npos ? head : head.substr(space + 1);
      FileStatus status = FileStatus::unknown;
      if (!code.empty()) {
        switch (code[0]) {
          case 'A': status = FileStatus::added; break;
          case 'C': status = FileStatus::copied; break;
          case 'D': status = FileStatus::deleted; break;
          case 'M':
          case 'T': status = FileStatus::modified; break;
          case 'R': status = FileStatus::renamed; break;
          case 'U': status = FileStatus::conflicted; break;
          default: break;
        }
      }
      raw.push_back(status);
      next();  // the path
      if (!code.empty() && (code[0] == 'R' || code[0] == 'C')) next();  // and where it went
      continue;
    }
    // "added<TAB>deleted<TAB>path"; the path is empty for a rename, whose two names follow.
    const auto first = field.find('\t');
    const auto second = first == std::string_view::npos ? first : field.find('\t', first + 1);
    CommitFile file;
    const std::string_view added = field.substr(0, first);
    file.additions = read_u32(added).value_or(0);
    if (first != std::string_view::npos) {
      file.deletions = read_u32(field.substr(first + 1, second - first - 1)).value_or(0);
    }
    if (second != std::string_view::npos) {
      const std::string_view path = field.substr(second + 1);
      if (path.empty()) {
        const std::string_view from = next();
        const std::string_view to = next();
        file.path = rename_text(from, to);
      } else {
        file.path = std::string(path);
      }
    }
    file.status = added == "-" ? FileStatus::unknown : FileStatus::modified;
    files.push_back(std::move(file));
  }
  if (raw.size() == files.size()) {
    for (std::size_t k = 0; k < files.size(); ++k) files[k].status = raw[k];
  }
  return files;
}

std::vector<BlameLine> parse_blame(std::string_view output) {
  struct Meta {
    std::string author;
    std::string summary;
    int64_t time = 0;
  };
  std::unordered_map<std::string, Meta> known;
  std::vector<BlameLine> lines;
  std::string hash;
  uint32_t final_line = 0;
  Meta current;
  for (std::string_view line : split_lines(output)) {
    if (line.starts_with('\t')) {
      if (hash.empty()) continue;
      Meta meta;
      if (!current.author.empty()) {
        known[hash] = current;
        meta = current;
      } else if (const auto found = known.find(hash); found != known.end()) {
        meta = found->second;
      }
      BlameLine blame;
      blame.line = final_line;
      blame.hash = hash;
      blame.short_hash = hash.substr(0, 8);
      blame.author = std::move(meta.author);
      blame.summary = std::move(meta.summary);
      blame.time = meta.time;
      blame.uncommitted = hash.find_first_not_of('0') == std::string::npos;
      lines.push_back(std::move(blame));
      current = Meta{};
      continue;
    }
    const auto space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // Object names are 40 hexadecimal digits, or 64 in a SHA-256 repository.
    if (key.size() == 40 || key.size() == 64) {
      if (!all_hex(key)) continue;
      hash = std::string(key);
      std::vector<std::string_view> words;
      for (std::string_view word : split(value, " ")) {
        if (!word.empty()) words.push_back(word);
      }
      final_line = words.size() >= 2 ? read_u32(words[1]).value_or(0) : 0;
      current = Meta{};
    } else if (key == "author") {
      current.author = std::string(value);
    } else if (key == "author-time") {
      current.time = read_i64(value).value_or(0);
    } else if (key == "summary") {
      current.summary = std::string(value);
    }
  }
  return lines;
}

}  // namespace tovran::git
