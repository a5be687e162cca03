// A build's output listing with any contents: the search for the built APK never crashes and only
// ever answers with an APK file that exists beside the listing.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tovran-provider-android/run.hpp"

using namespace tovran::provider::android;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path module = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovran-apk-fuzz-XXXXXX").string();
    std::filesystem::path m = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(m / "build/outputs/apk/debug");
    std::ofstream(m / "build/outputs/apk/debug/app.apk") << "apk";
    return m;
  }();
  std::ofstream(module / "build/outputs/apk/debug/output-metadata.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (auto built = run::read_apk_output(module, "debug", {"arm64-v8a", "x86_64"}))
    if (!std::filesystem::is_regular_file(built->apk)) std::abort();
  return 0;
}
