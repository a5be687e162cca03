#pragma once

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
// diagnostics each chunk completed. Memory stays bounded (an unfinished line is dropped past
// 64 KiB, at most 1000 diagnostics are ever reported). Not locked: its owner serialises calls.
class Problems {
 public:
  static constexpr std::size_t MAX_DIAGNOSTICS = 1000;
  static constexpr std::size_t MAX_CARRY = 0x10000;

  // No list enables every matcher; otherwise the known ids found in it.
  Problems(const std::optional<std::vector<std::string>>& matchers, std::filesystem::path root);

  std::vector<Diagnostic> feed(std::string_view chunk);
  std::size_t enabled_count() const;

  static Diagnostic locate(const std::filesystem::path& root, Raw raw, std::string_view source);

 private:
  struct Pending {
    Severity severity;
    std::string message;
  };

  // Matches every line of `lines` (each ended by "\n"); false once the cap is reached.
  bool scan(std::string_view lines, std::vector<Diagnostic>& out);
  std::optional<Raw> match_line(std::string_view line, std::string_view& source);
  // `sep` is the position of the line's first ": " (npos when it has none).
  std::optional<Raw> rustc(std::string_view line, std::size_t sep);

  bool gradle_ = false, rustc_ = false, tsc_ = false, go_ = false;
  std::filesystem::path root_;
  std::string carry_;
  std::optional<Pending> pending_;
  std::set<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>> seen_;
};

// The single-line matchers, exposed for testing; each gives nothing for a line it does not read.
std::optional<Raw> match_gradle(std::string_view line);
std::optional<Raw> match_tsc(std::string_view line);
std::optional<Raw> match_go(std::string_view line);

}  // namespace tovran::toolchain
