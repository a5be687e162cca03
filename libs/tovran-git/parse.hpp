#pragma once

// Turns what git prints into records. Every function is pure: it takes the whole output of one
// successful run, never fails, and maps malformed input to empty texts, zeros and unknowns.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-git/records.hpp"

namespace tovran::git {

// "status" "--porcelain=v1" "-z" "--branch" "--untracked-files=all"
Status parse_status(std::string_view output, const std::filesystem::path& root);
// The number after `word` in a tracking text such as "[ahead 3, behind 12]"; 0 when absent.
uint32_t tracking_count(std::string_view text, std::string_view word);
// "for-each-ref" with five tab-separated fields per line.
std::vector<Branch> parse_branches(std::string_view output);
// "worktree" "list" "--porcelain", with "-z" or without
std::vector<Worktree> parse_worktrees(std::string_view output);
// "stash" "list" "--pretty=%gd%x09%s"
std::vector<StashEntry> parse_stash_list(std::string_view output);
// "log" with the commit format: records ended by 0x1E, fields separated by 0x1F.
std::vector<Commit> parse_log(std::string_view output);
// One record of that format without its end; none for a blank one.
std::optional<Commit> parse_commit(std::string_view record);

// The same commits as parse_log, read from output that arrives in pieces: each commit goes to
// the sink as soon as its record is whole, so a long log is read while git still writes it.
// Bytes that are not UTF-8 become U+FFFD.
class LogStream {
 public:
  explicit LogStream(std::function<void(Commit&&)> sink) : sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  // Hands on the last record, which git ends without a separator when it stops short.
  void finish();

 private:
  void take(std::string_view record);
  std::function<void(Commit&&)> sink_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of `pending_` known to hold no record end
};
// "show" "--raw" "--numstat" "-z" "-M" "--format=" ... <hash>: NUL-separated raw entries, then
// numstat entries; a renamed path reads as git shows it, "old => new" or "dir/{old => new}".
std::vector<CommitFile> parse_numstat(std::string_view output);
std::string rename_text(std::string_view from, std::string_view to);
// "blame" "--porcelain" "-w"
std::vector<BlameLine> parse_blame(std::string_view output);

// Line feed separated pieces, a carriage return before each line feed removed, no empty piece
// after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);
// Every line of the trimmed text that is not empty, as it stands.
std::vector<std::string> nonempty_lines(std::string_view text);
// A decimal number with an optional leading "+"; none for anything else or beyond the type.
std::optional<uint32_t> read_u32(std::string_view text);
std::optional<uint64_t> read_u64(std::string_view text);

}  // namespace tovran::git
