#include "tovran-provider-android/files.hpp"

#include <sys/stat.h>

#include "tovran-toolchain/probe.hpp"

namespace tovran::provider::android {

std::optional<std::string> read_build_file(const std::filesystem::path& path) {
  return toolchain::read_regular_file(path, MAX_BUILD_FILE_BYTES);
}

std::vector<FolderEntry> list_folder(const std::filesystem::path& folder) { return toolchain::read_folder(folder); }

bool is_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

std::vector<std::string_view> components(const std::string& p) {
  std::vector<std::string_view> out;
  const std::string_view s = p;
  if (s.starts_with('/')) out.push_back("/");
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view part = s.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = end + 1;
  }
  return out;
}

}  // namespace

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

std::string components_key(const std::filesystem::path& p) {
  std::string key;
  for (std::string_view part : components(p.native())) {
    key.append(part);
    key.push_back('\0');  // never inside a component
  }
  return key;
}

std::filesystem::path join_path(const std::filesystem::path& base, std::string_view relative) {
  const std::filesystem::path rel(relative);
  if (rel.is_absolute()) return rel;
  std::filesystem::path out = base;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

}  // namespace tovran::provider::android
