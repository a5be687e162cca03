#pragma once

// Gradle builds read as text, never run: the reading layer (comments, blocks, quoted values,
// settings, applied scripts, catalog plugins) and the declarations layer (plugins, build types,
// flavors, variants of one module). Everything here is a pure, total function over text: odd
// input yields fewer values, never an error. Positions are byte offsets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovran::provider::android::gradle {

// One named child block of a container block; the body is what lies strictly between its braces
// (empty for an entry declared by a factory call such as create("demo")).
struct GradleBlock {
  std::string name;
  std::string body;

  bool operator==(const GradleBlock&) const = default;
};

// A script applied by path; `from_root` means relative to the build's root, otherwise to the
// folder of the script that applies it.
struct AppliedScript {
  std::string path;
  bool from_root = false;

  bool operator==(const AppliedScript&) const = default;
};

// ---- reading layer ---------------------------------------------------------------------------

std::string strip_gradle_comments(std::string_view text);
// Offsets of the opening and matching closing brace of the first block `name` at or after `start`.
std::optional<std::pair<std::size_t, std::size_t>> block_span(std::string_view text, std::string_view name,
                                                              std::size_t start = 0);
std::vector<std::string> gradle_blocks_named(std::string_view text, std::string_view name);
std::vector<GradleBlock> gradle_blocks(std::string_view body);
void push_factory(std::vector<GradleBlock>& blocks, std::string_view statement);
std::vector<std::string> quoted_values(std::string_view text);
// The first non-empty quoted value, by the rules of `quoted_values`.
std::optional<std::string> first_quoted(std::string_view text);
std::optional<std::string> quoted_after(std::string_view text, std::string_view key);
std::vector<std::string> identifier_values(std::string_view text);
std::vector<std::string> split_arguments(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_version_catalog_plugins(std::string_view text);
std::vector<std::string> parse_settings_includes(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_settings_project_dirs(std::string_view text);
std::string strip_root_reference(std::string_view path);
std::string module_directory(std::string_view project_path);
std::vector<AppliedScript> parse_applied_script_paths(std::string_view text);

// ---- declarations layer ----------------------------------------------------------------------

struct GradleFlavor {
  std::string name;
  std::optional<std::string> dimension;

  bool operator==(const GradleFlavor&) const = default;
};

struct GradleModuleInfo {
  std::vector<std::string> build_types;
  std::vector<std::string> flavor_dimensions;
  std::vector<GradleFlavor> flavors;
  std::vector<std::string> plugins;  // plugin ids and catalog alias keys
  std::optional<std::string> application_id;
  bool is_application = false;
  bool is_library = false;

  bool operator==(const GradleModuleInfo&) const = default;
};

struct GradleVariant {
  std::string name;
  std::string build_type;
  std::optional<std::string> flavor;

  bool operator==(const GradleVariant&) const = default;
};

// Production of variants stops here, however many flavor combinations a module declares.
inline constexpr std::size_t MAX_VARIANTS = 512;
// ... and when the names and flavors made so far pass this many bytes.
inline constexpr std::size_t MAX_VARIANT_NAME_BYTES = 16 * 1024 * 1024;

bool declares_apply_false(std::string_view line);
bool applies_plugin(std::string_view text, std::string_view kind);
std::vector<std::string> applied_plugin_ids(std::string_view text);
GradleModuleInfo android_declarations(std::string_view text);
std::vector<GradleFlavor> enum_flavors(std::string_view text);
GradleModuleInfo parse_gradle_module(std::string_view text);
GradleModuleInfo parse_plugin_script(std::string_view text);
void merge_plugin_info(GradleModuleInfo& target, const GradleModuleInfo& source);
std::string capitalize(std::string_view text);
std::vector<GradleVariant> gradle_variants(const GradleModuleInfo& info);

}  // namespace tovran::provider::android::gradle
