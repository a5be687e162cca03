#include "tovran-fs/language.hpp"

#include <gtest/gtest.h>

#include "tovran-fs/noise.hpp"

namespace tovran::fs::language {
namespace {

TEST(LanguageFor, SpecialNamesThenLowerCasedExtension) {
  struct Case {
    const char* path;
    const char* id;
  };
  const Case cases[] = {
      {"Dockerfile", "dockerfile"},     {"dockerfile", "plaintext"},  {"app.dockerfile", "dockerfile"},
      {"Dockerfile.dev", "plaintext"},  {"Makefile", "shell"},        {"sub/.env", "shell"},
      {"makefile", "plaintext"},        {"GNUmakefile", "plaintext"}, {".env.local", "plaintext"},
      {".gitignore", "plaintext"},      {".bashrc", "plaintext"},     {"Main.KT", "kotlin"},
      {"notes.", "plaintext"},          {"src/main.rs/", "rust"},     {"", "plaintext"},
      {"icon.svg", "xml"},              {"archive.tar.gz", "plaintext"}, {"src/App.tsx", "typescript"},
      {"a.d/file", "plaintext"},        {"/", "plaintext"},           {"dir/..", "plaintext"},
      {"build.gradle", "groovy"},       {"x.hpp", "cpp"},             {"Info.plist", "xml"},
      {"dir/./x.py/.", "python"},
  };
  for (const auto& c : cases) EXPECT_EQ(language_for(c.path), c.id) << c.path;
}

TEST(Extension, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(extension("photo.JPG"), "jpg");
  EXPECT_EQ(extension("x.ÄB"), "Äb");
  EXPECT_EQ(extension("notes."), "");
  EXPECT_EQ(extension(".bashrc"), std::nullopt);
  EXPECT_EQ(extension(".."), std::nullopt);
  EXPECT_EQ(extension("bad.\xff"), "\xEF\xBF\xBD");
}

TEST(MediaFor, ByExtensionOnly) {
  struct Case {
    const char* path;
    std::optional<std::pair<MediaKind, std::string_view>> media;
  };
  const Case cases[] = {
      {"photo.JPG", std::pair{MediaKind::image, "image/jpeg"}},
      {"icon.svg", std::pair{MediaKind::image, "image/svg+xml"}},
      {"clip.m4v", std::pair{MediaKind::video, "video/mp4"}},
      {"song.ogg", std::pair{MediaKind::audio, "audio/ogg"}},
      {"notes.txt", std::nullopt},
      {"notes.", std::nullopt},
      {"png", std::nullopt},
      {"archive.tar.gz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_for(c.path), c.media) << c.path;
  EXPECT_EQ(kind_name(MediaKind::video), "video");
}

TEST(Noise, MembershipIsExactAndCaseSensitive) {
  for (auto name : {"node_modules", ".git", "build", "venv", ".venv", ".idea", "vendor"}) EXPECT_TRUE(is_noise(name)) << name;
  for (auto name : {"Build", "Node_Modules", "git", "builds", ""}) EXPECT_FALSE(is_noise(name)) << name;
}

}  // namespace
}  // namespace tovran::fs::language
