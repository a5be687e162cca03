// Where a Gradle build put the APK for a variant and a device's processor, read from the build's
// own listing files: the IDE redirect file first, else the "output-metadata.json" listings.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tovran-provider-android/adb_output.hpp"
#include "tovran-provider-android/files.hpp"
#include "tovran-provider-android/run.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::android::run {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool same_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Folder entries in the order the system lists them.
std::vector<fs::directory_entry> entries_of(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

std::optional<fs::path> redirected_listing(const fs::path& build, std::string_view variant) {
  for (const auto& entry : entries_of(build / "intermediates" / "apk_ide_redirect_file")) {
    if (!same_ascii_case(text::lossy_utf8(entry.path().filename().native()), variant)) continue;
    for (const auto& inner : entries_of(entry.path())) {
      auto text = read_build_file(inner.path() / "redirect.txt");
      if (!text) continue;
      for (std::string_view line : text::lines(*text)) {
        line = text::trim(line);
        if (!line.starts_with("listingFile=")) continue;
        std::error_code ec;
        auto listing = fs::canonical(inner.path() / std::string(text::trim(line.substr(12))), ec);
        if (!ec) return listing;
        break;  // only a file's first such line counts
      }
    }
    break;  // only the first folder named like the variant
  }
  return std::nullopt;
}

std::optional<std::string> abi_of(const Json& element) {
  auto filters = element.find("filters");
  if (filters == element.end() || !filters->is_array()) return std::nullopt;
  for (const Json& f : *filters) {
    if (!f.is_object() || f.value("filterType", Json()) != Json("ABI")) continue;
    auto value = f.find("value");
    if (value != f.end() && value->is_string()) return value->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void collect_listings(const fs::path& folder, unsigned depth, std::vector<ListingEntry>& list) {
  if (depth > 3) return;
  for (const auto& entry : entries_of(folder)) {
    std::error_code ec;
    if (entry.is_directory(ec)) {
      collect_listings(entry.path(), depth + 1, list);
    } else if (entry.path().filename() == "output-metadata.json") {
      ListingEntry e{std::nullopt, entry.path()};
      if (auto text = read_build_file(entry.path())) {
        Json doc = Json::parse(*text, nullptr, false);
        if (doc.is_object())
          if (auto name = doc.find("variantName"); name != doc.end() && name->is_string()) e.variant = name->get<std::string>();
      }
      list.push_back(std::move(e));
    }
  }
}

std::optional<BuiltApk> read_apk_output(const fs::path& module, std::string_view variant, const std::vector<std::string>& abis) {
  // The kernel reads a path up to its first NUL: every folder below "/x/app\0" would be /x/app.
  if (module.native().find('\0') != std::string::npos || variant.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path build = module / "build";
  auto listing = redirected_listing(build, variant);
  if (!listing) {
    std::vector<ListingEntry> found;
    collect_listings(build / "outputs" / "apk", 0, found);
    auto named = std::find_if(found.begin(), found.end(), [&](const ListingEntry& e) { return e.variant && same_ascii_case(*e.variant, variant); });
    if (named != found.end()) listing = named->path;
    else if (found.size() == 1) listing = found.front().path;
    else return std::nullopt;
  }
  auto text = read_build_file(*listing);
  if (!text) return std::nullopt;
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object() || !listing->has_parent_path()) return std::nullopt;
  auto id = doc.find("applicationId");
  auto elements = doc.find("elements");
  if (id == doc.end() || !id->is_string() || elements == doc.end() || !elements->is_array()) return std::nullopt;

  struct Candidate {
    std::optional<std::string> abi;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (const Json& element : *elements) {
    if (!element.is_object()) continue;
    auto file = element.find("outputFile");
    if (file == element.end() || !file->is_string()) continue;
    const fs::path path = listing->parent_path() / file->get<std::string>();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    candidates.push_back({abi_of(element), path});
  }
  const Candidate* chosen = nullptr;
  for (const auto& abi : abis) {
    auto it = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.abi == abi; });
    if (it != candidates.end()) {
      chosen = &*it;
      break;
    }
  }
  if (!chosen) {
    auto plain = std::find_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return !c.abi; });
    if (plain != candidates.end()) chosen = &*plain;
    else if (candidates.size() == 1) chosen = &candidates.front();
  }
  if (!chosen) return std::nullopt;
  return BuiltApk{id->get<std::string>(), chosen->path};
}

}  // namespace tovran::provider::android::run
