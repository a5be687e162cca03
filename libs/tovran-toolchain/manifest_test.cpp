#include "tovran-toolchain/manifest.hpp"

#include <gtest/gtest.h>

namespace tovran::toolchain::manifest {
namespace {

using Opt = std::optional<std::string>;

TEST(Manifest, Unquote) {
  struct Case {
    const char* in;
    Opt out;
  } cases[] = {
      {"'x'", "x"}, {"\"x'", "\"x'"}, {"\"", "\""}, {"''", std::nullopt}, {"a#b", "a"}, {"  \"v 1\"  # note", "v 1"},
      {"\"a#b\"", "\"a"}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.in), c.out) << c.in;
}

TEST(Manifest, TomlString) {
  struct Case {
    const char* text;
    const char* table;
    const char* key;
    Opt out;
  } cases[] = {
      {"[package]\nname = \"demo\" # the app\n", "package", "name", "demo"},
      {"[package] # main\nname = \"demo\"\n", "package", "name", std::nullopt},
      {"[package]\nname = \"\"\nname = \"late\"\n", "package", "name", std::nullopt},
      {"name = \"top\"\n[package]\nversion = \"1\"\n", "package", "name", std::nullopt},
      {"[package]\nversion = \"1\"\n[package.metadata]\nname = \"sub\"\n", "package", "name", std::nullopt},
      {"[package]\r\nnames = x\r\nname: 'crlf'\r\n", "package", "name", "crlf"},
      {"[tool.poetry]\n  name   =   poet\n", "tool.poetry", "name", "poet"},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.text, c.table, c.key), c.out) << c.text;
  EXPECT_TRUE(toml_has_table("  [workspace]  \nmembers=[]", "workspace"));
  EXPECT_FALSE(toml_has_table("[workspace.dependencies]\n", "workspace"));
}

TEST(Manifest, LeadingWord) {
  struct Case {
    const char* text;
    const char* prefix;
    Opt out;
  } cases[] = {
      {"module corp/m\n\ngo 1.22\n", "go", "1.22"},
      {"module corp/app // comment\n", "module", "corp/app"},
      {"gox 1\ngo\ngo  1.21 \n", "go", "1.21"},
      {"go\n", "go", std::nullopt},
      {"  module\tx/y\n", "module", "x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_word(c.text, c.prefix), c.out) << c.text;
}

TEST(Manifest, YamlTopLevel) {
  struct Case {
    const char* text;
    Opt out;
  } cases[] = {
      {"name: my_app\n", "my_app"},        {"  name: x\n", std::nullopt},   {"name = x\n", "x"},
      {"# name: c\nname: 'q' # c\n", "q"}, {"names: x\nname: y\n", "y"},     {"name:\n", std::nullopt},
      {"\tname: t\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_top_level(c.text, "name"), c.out) << c.text;

  EXPECT_TRUE(yaml_has_top_level_key("name: a\nflutter:   \n  uses-material-design: true\n", "flutter"));
  EXPECT_FALSE(yaml_has_top_level_key("flutter: x\n", "flutter"));
  EXPECT_FALSE(yaml_has_top_level_key("  flutter:\n", "flutter"));
}

}  // namespace
}  // namespace tovran::toolchain::manifest
