#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "tovran-fs/language.hpp"

namespace tovran::fs {

// What the host needs to show a picture, video or sound file; size and version are 0 when the
// file's metadata cannot be read.
struct MediaInfo {
  std::string kind;
  std::string mime;
  std::uint64_t size = 0;
  std::uint64_t version = 0;  // modification time in whole milliseconds since 1970
};

MediaInfo describe(const std::filesystem::path& path, language::MediaKind kind, std::string_view mime);
// The same from metadata already read (through a descriptor that was checked, say).
MediaInfo describe(const struct stat& st, language::MediaKind kind, std::string_view mime);

}  // namespace tovran::fs
