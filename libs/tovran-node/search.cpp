#include <filesystem>

#include "tovran-node/families.hpp"
#include "tovran-search/changes.hpp"
#include "tovran-search/holder.hpp"
#include "tovran-search/searches.hpp"
#include "tovran-search/utf8.hpp"
#include "tovran-work/text.hpp"

namespace tovran::node {

namespace {

struct TextOptions {
  search::TextSearchOptions options;
};

// The cancellation flag of one searchText or searchFiles call. It is the last parameter of the
// body, so it is converted on the JS thread after every real argument: a call that fails
// conversion cancels nothing, and each new call cancels the one before it in call order.
template <int Gate>
struct Superseding {
  Cancel cancel;
};
// The outcome's text goes over in warm memory (see js_owned_text), its buffer back for the next.
struct ResolveOutcome {
  napi_value operator()(napi_env env, std::string&& text) const {
    return js_owned_text(env, std::move(text), &search::give_back_json);
  }
  static void undelivered(std::string&& text) { search::give_back_json(std::move(text)); }
};

constexpr int TEXT = 0;
constexpr int NAMES = 1;

// Search roots, or paths the index hears have changed. A path holding a NUL names no file: the
// kernel would stop at the NUL, and a search would walk the folder named before it and answer
// its files under names that name none.
struct Paths {
  std::vector<std::string> bytes;
};

search::Roots roots_of(Paths&& roots) { return search::Roots(roots.bytes.begin(), roots.bytes.end()); }

}  // namespace

template <>
struct Convert<Paths> {
  static Paths from_js(napi_env env, napi_value value) {
    Paths paths{bytes_of(Convert<std::vector<Name>>::from_js(env, value))};
    for (const auto& path : paths.bytes) {
      if (path.find('\0') != std::string::npos) throw Error("A path holds a NUL byte: it names no file.", Status::invalid_arg);
    }
    return paths;
  }
};

template <>
struct Convert<TextOptions> {
  static TextOptions from_js(napi_env env, napi_value value) {
    Fields f(env, value, "TextSearchOptions");
    search::TextSearchOptions o;
    o.query = f.required<std::string>("query");
    o.case_sensitive = f.required<bool>("caseSensitive");
    o.whole_word = f.required<bool>("wholeWord");
    o.regex = f.required<bool>("regex");
    o.file_mask = f.required<std::string>("fileMask");
    o.max_results = f.optional<uint32_t>("maxResults").value_or(UINT64_MAX);
    o.max_files_scanned = UINT64_MAX;
    o.max_matches = search::TEXT_MAX_MATCHES;
    o.respect_ignore = true;
    return TextOptions{std::move(o)};
  }
};

template <int Gate>
struct Convert<Superseding<Gate>> {
  static Superseding<Gate> from_js(napi_env, napi_value) {
    return {search::supersede(Gate == TEXT ? *search::TEXT_GATE : *search::NAME_GATE)};
  }
};

template <>
struct ToJs<search::FileMatch> {
  static napi_value convert(napi_env env, const search::FileMatch& m) {
    const std::string& path = m.path.native();
    return Object(env)
        .set("path", js_name(env, path))
        .set("name", js_name(env, search::utf8::name_bytes(path, m.name)))
        .set("relative", js_name(env, search::utf8::relative_bytes(path, m.relative)))
        .value();
  }
};

void register_search(Registry& r) {
  r.runtime("searchText",
            [](Paths roots, TextOptions options, Superseding<TEXT> call) -> std::string {
              return search::outcome_json(search::warm_search_text(roots_of(std::move(roots)), options.options, call.cancel));
            },
            ResolveOutcome{});
  r.runtime("searchFiles", [](Paths roots, std::string query, std::optional<uint32_t> limit,
                              Superseding<NAMES> call) {
    return search::warm_search_files(roots_of(std::move(roots)), query, limit.value_or(40), call.cancel);
  });
  r.runtime("findFilesNamed",
            [](Paths roots, std::vector<Name> names, std::optional<uint32_t> limit) {
              return search::warm_find_named(roots_of(std::move(roots)), bytes_of(std::move(names)), limit.value_or(5));
            });
  r.sync("searchWarm", [](Paths roots) { search::search_warm(roots_of(std::move(roots))); });
  r.sync("searchTouched", [](Paths paths) { search::touched(std::move(paths.bytes)); });
}

}  // namespace tovran::node
