#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovran::fs::language {

enum class MediaKind { image, video, audio };

// "image", "video" or "audio".
std::string_view kind_name(MediaKind kind);

// The final component's extension with ASCII capitals lowered; absent for names without ".", for
// dotfiles such as ".env" and for "..". "notes." has the empty extension.
std::optional<std::string> extension(const std::filesystem::path& path);

// The editor's language id for the path: a special file name first, then the extension;
// "plaintext" when neither is known.
std::string_view language_for(const std::filesystem::path& path);

// The media kind and MIME type for pictures, video and sound, by extension only.
std::optional<std::pair<MediaKind, std::string_view>> media_for(const std::filesystem::path& path);

}  // namespace tovran::fs::language
