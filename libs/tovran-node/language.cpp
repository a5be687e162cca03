#include <string>

#include "tovran-fs/language.hpp"
#include "tovran-fs/media.hpp"
#include "tovran-node/families.hpp"

namespace tovran::node {

void register_language(Registry& r) {
  r.sync("languageFor", [](std::string path) { return std::string(fs::language::language_for(path)); });

  r.sync(
      "mediaFor",
      [](std::string path) -> std::optional<fs::MediaInfo> {
        const auto media = fs::language::media_for(path);
        if (!media) return std::nullopt;
        return fs::describe(path, media->first, media->second);
      },
      [](napi_env env, std::optional<fs::MediaInfo>&& info) -> napi_value {
        if (!info) return js_null(env);
        return Object(env)
            .set("kind", info->kind)
            .set("mime", info->mime)
            .set("size", info->size)
            .set("version", info->version)
            .value();
      });
}

}  // namespace tovran::node
