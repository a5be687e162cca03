#pragma once

// What an Android build asks of the SDK (compile SDK levels, build-tools and NDK versions), read
// from its scripts, catalog and properties as text. Values are often references, so a small table
// of known values resolves the common forms; compile SDKs that cannot be resolved are counted.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovran::provider::android::setup {

struct ProjectNeeds {
  std::set<std::string> compile_sdks;
  std::set<std::string> build_tools;
  std::set<std::string> ndk;
  std::uint32_t unread_compile_sdks = 0;

  bool operator==(const ProjectNeeds&) const = default;
};

// Names are stored and looked up normalized, so compileSdk, compile-sdk and compile_sdk are one.
class KnownValues {
 public:
  static KnownValues read(const std::filesystem::path& root);
  void add_catalog(std::string_view text);
  void add_assignments(std::string_view text);
  std::optional<std::string> get(std::string_view name) const;

 private:
  std::map<std::string, std::string> values_;
};

using Evaluate = std::optional<std::string> (*)(std::string_view);

std::string normalize(std::string_view text);
std::string unquote(std::string_view text);
// For each whole-word occurrence of `key`, the rest of the text after it (views into `text`).
std::vector<std::string_view> statements(std::string_view text, std::string_view key);
// The value a statement's tail gives its key: after "=" or a blank, to the end of the statement,
// also when it starts on the next line after "=" or a Groovy "\" continuation.
std::optional<std::string> assigned(std::string_view tail);
std::optional<std::string> resolve(std::string_view expression, const KnownValues& known, Evaluate evaluate);
std::optional<std::string> api_level(std::string_view text);
std::optional<std::string> package_version(std::string_view text);
void read_needs(std::string_view text, const KnownValues& known, ProjectNeeds& needs);
// Scripts and convention sources below a folder, at most 400 in the list and 15 levels deep;
// links to folders are not followed.
void script_files(const std::filesystem::path& folder, unsigned depth, std::vector<std::filesystem::path>& list);
ProjectNeeds project_needs(const std::filesystem::path& root);

}  // namespace tovran::provider::android::setup
