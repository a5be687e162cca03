#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tovran-toolchain/types.hpp"

namespace tovran::toolchain {

// One located problem found in build output.
struct Diagnostic {
  std::filesystem::path file;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  Severity severity = Severity::error;
  std::string message;
  std::string source;  // id of the matcher that found it

  bool operator==(const Diagnostic&) const = default;
};

// A diagnostic as a matcher read it, before it is placed under the task's folder.
struct Raw {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  Severity severity = Severity::error;
  std::string message;
};

inline constexpr std::string_view GRADLE = "tovran.gradle";
inline constexpr std::string_view RUSTC = "tovran.rustc";
inline constexpr std::string_view TSC = "tovran.tsc";
inline constexpr std::string_view GO = "tovran.go";

// The problem matcher of one task: fed the task's output chunk by chunk, it returns the compiler
// diagnostics each chunk completed. A task writes several streams at once (its standard output,
// its standard error, the owner's own lines), so each stream keeps its own unfinished line and
// its own pending rustc header: a line split across two writes of one stream is put together
// whatever the other streams wrote in between. A line longer than 64 KiB is no diagnostic: it is
// skipped to its end however it arrives, never carried past that size nor matched from its
// middle. Memory stays bounded (at most 64 KiB carried per stream, at most 1000 diagnostics ever
// reported). Not locked: its owner serialises calls.
class Problems {
 public:
  static constexpr std::size_t MAX_DIAGNOSTICS = 1000;
  static constexpr std::size_t MAX_CARRY = 0x10000;
  // Streams are numbered from 0; a higher number shares the last stream's state.
  static constexpr std::size_t STREAMS = 3;

  // No list enables every matcher; otherwise the known ids found in it. `longest_line` (bytes
  // before the "\n") is lowered only by fuzzing, to reach it.
  Problems(const std::optional<std::vector<std::string>>& matchers, std::filesystem::path root,
           std::size_t longest_line = MAX_CARRY);

  std::vector<Diagnostic> feed(std::string_view chunk, std::size_t stream = 0);
  std::size_t enabled_count() const;

  static Diagnostic locate(const std::filesystem::path& root, Raw raw, std::string_view source);

 private:
  struct Pending {
    Severity severity;
    std::string message;
  };

  // What one stream has left open between chunks.
  struct Open {
    std::string carry;
    bool skipping = false;  // the line under way is longer than any matched: dropped to its end
    std::optional<Pending> pending;
  };

  // Matches every line of `lines` (each ended by "\n"); false once the cap is reached.
  bool scan(std::string_view lines, Open& open, std::vector<Diagnostic>& out);
  std::optional<Raw> match_line(std::string_view line, Open& open, std::string_view& source);
  // `sep` is the position of the line's first ": " (npos when it has none).
  static std::optional<Raw> rustc(std::string_view line, std::size_t sep, std::optional<Pending>& pending);

  bool gradle_ = false, rustc_ = false, tsc_ = false, go_ = false;
  std::filesystem::path root_;
  std::size_t longest_line_;
  std::array<Open, STREAMS> streams_;
  std::set<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>> seen_;
};

// The single-line matchers, exposed for testing; each gives nothing for a line it does not read.
std::optional<Raw> match_gradle(std::string_view line);
std::optional<Raw> match_tsc(std::string_view line);
std::optional<Raw> match_go(std::string_view line);

}  // namespace tovran::toolchain
