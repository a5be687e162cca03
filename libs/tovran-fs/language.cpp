#include "tovran-fs/language.hpp"

#include <array>

#include "tovran-fs/paths.hpp"
#include "tovran-work/text.hpp"

namespace tovran::fs::language {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

constexpr std::array<Row, 4> SPECIAL_NAMES = {{
    {"Dockerfile", "dockerfile"},
    {"Makefile", "shell"},
    {".gitignore", "plaintext"},
    {".env", "shell"},
}};

constexpr std::array<Row, 54> EXTENSIONS = {{
    {"ts", "typescript"},   {"tsx", "typescript"}, {"mts", "typescript"},  {"cts", "typescript"},
    {"js", "javascript"},   {"jsx", "javascript"}, {"mjs", "javascript"},  {"cjs", "javascript"},
    {"json", "json"},       {"jsonc", "json"},     {"html", "html"},       {"htm", "html"},
    {"svelte", "html"},     {"vue", "html"},       {"css", "css"},         {"scss", "scss"},
    {"less", "less"},       {"md", "markdown"},    {"markdown", "markdown"}, {"py", "python"},
    {"rb", "ruby"},         {"go", "go"},          {"rs", "rust"},         {"java", "java"},
    {"kt", "kotlin"},       {"kts", "kotlin"},     {"swift", "swift"},     {"m", "objective-c"},
    {"mm", "objective-c"},  {"c", "c"},            {"h", "c"},             {"cpp", "cpp"},
    {"cc", "cpp"},          {"hpp", "cpp"},        {"cs", "csharp"},       {"php", "php"},
    {"dart", "dart"},       {"sh", "shell"},       {"bash", "shell"},      {"zsh", "shell"},
    {"fish", "shell"},      {"yml", "yaml"},       {"yaml", "yaml"},       {"toml", "ini"},
    {"ini", "ini"},         {"cfg", "ini"},        {"xml", "xml"},         {"plist", "xml"},
    {"svg", "xml"},         {"gradle", "groovy"},  {"groovy", "groovy"},   {"sql", "sql"},
    {"graphql", "graphql"}, {"dockerfile", "dockerfile"},
}};

struct MediaRow {
  std::string_view extension;
  MediaKind kind;
  std::string_view mime;
};

constexpr std::array<MediaRow, 22> MEDIA = {{
    {"png", MediaKind::image, "image/png"},     {"jpg", MediaKind::image, "image/jpeg"},
    {"jpeg", MediaKind::image, "image/jpeg"},   {"gif", MediaKind::image, "image/gif"},
    {"webp", MediaKind::image, "image/webp"},   {"avif", MediaKind::image, "image/avif"},
    {"bmp", MediaKind::image, "image/bmp"},     {"ico", MediaKind::image, "image/x-icon"},
    {"icns", MediaKind::image, "image/x-icns"}, {"svg", MediaKind::image, "image/svg+xml"},
    {"mp4", MediaKind::video, "video/mp4"},     {"m4v", MediaKind::video, "video/mp4"},
    {"mov", MediaKind::video, "video/quicktime"}, {"webm", MediaKind::video, "video/webm"},
    {"ogv", MediaKind::video, "video/ogg"},     {"mp3", MediaKind::audio, "audio/mpeg"},
    {"m4a", MediaKind::audio, "audio/mp4"},     {"wav", MediaKind::audio, "audio/wav"},
    {"aac", MediaKind::audio, "audio/aac"},     {"flac", MediaKind::audio, "audio/flac"},
    {"oga", MediaKind::audio, "audio/ogg"},     {"ogg", MediaKind::audio, "audio/ogg"},
}};

}  // namespace

std::string_view kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::image: return "image";
    case MediaKind::video: return "video";
    case MediaKind::audio: return "audio";
  }
  return "image";
}

std::optional<std::string> extension(const std::filesystem::path& path) {
  auto name = service::final_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = text::lossy_utf8(std::string_view(*name).substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string_view language_for(const std::filesystem::path& path) {
  if (auto name = service::final_name(path)) {
    for (const auto& [special, id] : SPECIAL_NAMES)
      if (*name == special) return id;
  }
  const auto ext = extension(path);
  if (!ext || ext->empty()) return "plaintext";
  for (const auto& [e, id] : EXTENSIONS)
    if (*ext == e) return id;
  return "plaintext";
}

std::optional<std::pair<MediaKind, std::string_view>> media_for(const std::filesystem::path& path) {
  const auto ext = extension(path);
  if (!ext) return std::nullopt;
  for (const auto& row : MEDIA)
    if (*ext == row.extension) return std::pair{row.kind, row.mime};
  return std::nullopt;
}

}  // namespace tovran::fs::language
