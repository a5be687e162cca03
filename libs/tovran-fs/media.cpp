#include "tovran-fs/media.hpp"

#include <sys/stat.h>

namespace tovran::fs {

MediaInfo describe(const std::filesystem::path& path, language::MediaKind kind, std::string_view mime) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return MediaInfo{std::string(language::kind_name(kind)), std::string(mime), 0, 0};
  return describe(st, kind, mime);
}

MediaInfo describe(const struct stat& st, language::MediaKind kind, std::string_view mime) {
  MediaInfo info{std::string(language::kind_name(kind)), std::string(mime), 0, 0};
  info.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    info.version = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return info;
}

}  // namespace tovran::fs
