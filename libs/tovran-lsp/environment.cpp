#include "tovran-lsp/environment.hpp"

#include <sys/stat.h>

extern char** environ;

namespace tovran::lsp {

Environment current_environment() {
  Environment out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> variable(const Environment& environment, const std::string& name) {
  const auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> entries_with(const Environment& environment, const Pairs& pairs) {
  Environment merged = environment;
  for (const auto& [name, value] : pairs) merged.insert_or_assign(name, value);
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> search_path(const std::string& name, std::string_view path_value) {
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view folder = path_value.substr(start, end - start);
    start = end + 1;
    if (!folder.starts_with('/')) continue;
    std::string candidate(folder);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tovran::lsp
