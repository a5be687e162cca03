// The file functions: every change hands the affected paths, as the host wrote them, to the
// search index before its promise resolves, whatever the outcome.

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tovran-fs/media.hpp"
#include "tovran-fs/service.hpp"
#include "tovran-node/families.hpp"
#include "tovran-search/changes.hpp"

namespace tovran::node {

namespace service = fs::service;

namespace {

using Paths = std::vector<std::filesystem::path>;

bool is_ascii(std::string_view s) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    seen |= word;
  }
  for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// Most names and paths are ASCII, which V8 takes over as bytes instead of decoding them; the rest
// are names, in the form every name takes in JS. File content is text, invalid bytes mended.
napi_value js_path(napi_env env, std::string_view s, bool ascii) {
  if (!ascii) return js_name(env, s);
  napi_value out;
  check(napi_create_string_latin1(env, s.data(), s.size(), &out), "Failed to create a string");
  return out;
}

napi_value js_content(napi_env env, std::string_view s, bool ascii) {
  napi_value out;
  check(ascii ? napi_create_string_latin1(env, s.data(), s.size(), &out)
              : napi_create_string_utf8(env, s.data(), s.size(), &out),
        "Failed to create a string");
  return out;
}

Paths paths_of(std::vector<Name>&& names) {
  Paths out;
  out.reserve(names.size());
  for (auto& n : names) out.emplace_back(std::move(n.bytes));
  return out;
}

napi_value save_result(napi_env env, const service::Outcome& outcome) {
  std::optional<std::string> error;
  if (!outcome) error = outcome.error();
  return Object(env).set("ok", outcome.has_value()).set("error", error).value();
}

service::Outcome mutate(service::Outcome outcome, std::vector<std::string> touched) {
  search::touched(std::move(touched));
  return outcome;
}

// A save of one path whose work is done: it settles once every earlier save of that path has.
struct SaveWork {
  std::string path;
  std::string text;
  std::uint64_t ticket = 0;
  std::optional<service::Outcome> outcome;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  napi_status status = napi_ok;
};

// Saves of one path settle in the order the host asked for them, whatever order the workers
// finish in. JS-thread state: each environment has its own thread, hence thread_local.
struct SaveOrder {
  std::map<std::string, std::deque<std::uint64_t>> asked;                     // path -> tickets not yet settled
  std::map<std::string, std::map<std::uint64_t, std::unique_ptr<SaveWork>>> done;  // finished out of turn
};
thread_local SaveOrder save_order;

void settle_save(napi_env env, SaveWork& save) {
  if (save.status == napi_cancelled) {
    reject_abort(env, save.deferred);
  } else if (save.status != napi_ok) {
    reject_promise(env, save.deferred, save.status, "");
  } else {
    // Building the result fails while a worker's environment is being torn down; as in the
    // frame's completions, that becomes a rejection rather than an exception out of node's loop.
    napi_value result = nullptr;
    try {
      result = save_result(env, *save.outcome);
    } catch (...) {
      const Failure failed = failure_of(std::current_exception());
      reject_promise(env, save.deferred, failed.status, failed.message);
      return;
    }
    resolve_promise(env, save.deferred, result);
  }
}

void save_execute(napi_env, void* data) {
  auto* save = static_cast<SaveWork*>(data);
  save->outcome = service::instance().save_queued(save->path, save->text, save->ticket);
  search::touched({save->path});
}

void save_complete(napi_env env, napi_status status, void* data) {
  std::unique_ptr<SaveWork> save(static_cast<SaveWork*>(data));
  save->status = status;
  napi_delete_async_work(env, save->work);
  auto& asked = save_order.asked[save->path];
  auto& done = save_order.done[save->path];
  const std::string path = save->path;
  done.emplace(save->ticket, std::move(save));
  while (!asked.empty()) {
    auto next = done.find(asked.front());
    if (next == done.end()) break;
    settle_save(env, *next->second);
    done.erase(next);
    asked.pop_front();
  }
  if (asked.empty()) {
    save_order.asked.erase(path);
    save_order.done.erase(path);
  }
}

struct ReadFile {
  std::string path;
  service::ReadOutcome outcome;
  std::optional<fs::MediaInfo> media;
  bool ascii = false;  // found on the worker, so the JS thread copies the text instead of decoding it
};

struct QueuedSave {
  std::string path;
  std::string text;
  std::uint64_t ticket;
};

}  // namespace

template <>
struct ToJs<fs::MediaInfo> {
  static napi_value convert(napi_env env, const fs::MediaInfo& m) {
    return Object(env).set("kind", m.kind).set("mime", m.mime).set("size", m.size).set("version", m.version).value();
  }
};

namespace {

// Many records of one shape: each property key is made once for the whole array, not once per
// record.
template <std::size_t N>
struct Keys {
  std::array<napi_value, N> keys;
  Keys(napi_env env, const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i) keys[i] = js_string(env, names[i]);
  }
  napi_property_descriptor member(std::size_t key, napi_value value) const { return own_member(keys[key], value); }
};

napi_value js_object(napi_env env) {
  napi_value out;
  check(napi_create_object(env, &out), "Failed to create an object");
  return out;
}

}  // namespace

namespace {

// Records built in JS come together many times faster than through one native call per
// property: the names cross as one string, the flags as one byte each, and this function,
// made once per environment, puts the records together. It looks up no method of the host's
// prototypes (the kit's were taken at load) and defines its elements, as a setter on an index of
// Array.prototype would take what assigning them gave.
constexpr std::string_view BUILD_ENTRIES = R"((function (prefix, count, names, flags, kit) {
  let at = 0;
  return kit.arrayFrom({ __proto__: null, length: count }, (_, i) => {
    const end = i === count - 1 ? names.length : kit.indexOf(names, '\0', at);
    const name = kit.slice(names, at, end);
    at = end + 1;
    return { name, path: prefix + name, isDirectory: (flags[i] & 1) !== 0, isHidden: (flags[i] & 2) !== 0 };
  });
}))";

// JS-thread state: each environment has its own thread, hence thread_local.
thread_local std::map<napi_env, napi_ref> entry_builders;

napi_value entry_builder(napi_env env) {
  napi_value builder;
  if (const auto it = entry_builders.find(env); it != entry_builders.end()) {
    check(napi_get_reference_value(env, it->second, &builder), "Failed to read a reference");
    return builder;
  }
  check(napi_run_script(env, js_string(env, BUILD_ENTRIES), &builder), "Failed to make the listing builder");
  napi_ref ref;
  check(napi_create_reference(env, builder, 1, &ref), "Failed to make a reference");
  entry_builders[env] = ref;
  check(napi_add_env_cleanup_hook(env, [](void* arg) { entry_builders.erase(static_cast<napi_env>(arg)); }, env),
        "Failed to add a clean-up hook");
  return builder;
}

}  // namespace

template <>
struct ToJs<service::Listing> {
  static napi_value convert(napi_env env, const service::Listing& listing) {
    std::string names;
    names.reserve(listing.names.size() + listing.items.size());
    void* data = nullptr;
    napi_value buffer;
    check(napi_create_arraybuffer(env, listing.items.size(), &data, &buffer), "Failed to create an array buffer");
    auto* flags = static_cast<std::uint8_t*>(data);
    for (std::size_t i = 0; i < listing.items.size(); ++i) {
      const auto& item = listing.items[i];
      if (i > 0) names += '\0';
      names += listing.name(item);
      flags[i] = static_cast<std::uint8_t>((item.is_dir ? 1 : 0) | (item.hidden ? 2 : 0));
    }
    napi_value flag_array;
    check(napi_create_typedarray(env, napi_uint8_array, listing.items.size(), buffer, 0, &flag_array),
          "Failed to create a typed array");
    napi_value args[] = {js_path(env, listing.prefix, is_ascii(listing.prefix)),
                         js_number(env, static_cast<double>(listing.items.size())),
                         js_path(env, names, is_ascii(names)), flag_array, kept_kit(env)};
    napi_value undefined;
    check(napi_get_undefined(env, &undefined), "Failed to get undefined");
    napi_value out;
    check(napi_call_function(env, undefined, entry_builder(env), 5, args, &out), "Failed to build the listing");
    return out;
  }
};

template <>
struct ToJs<std::vector<service::Stamp>> {
  static napi_value convert(napi_env env, const std::vector<service::Stamp>& stamps) {
    enum { PATH, EXISTS, LEN, MODIFIED_MS };
    const Keys<4> keys(env, {"path", "exists", "len", "modifiedMs"});
    const napi_value yes = js_bool(env, true);
    const napi_value no = js_bool(env, false);
    const napi_value zero = js_number(env, 0);
    std::vector<napi_value> records;
    records.reserve(stamps.size());
    std::vector<napi_property_descriptor> members;
    for (const auto& s : stamps) {
      napi_value record = js_object(env);
      members.clear();
      members.push_back(keys.member(PATH, js_path(env, s.path, is_ascii(s.path))));
      members.push_back(keys.member(EXISTS, s.exists ? yes : no));
      members.push_back(keys.member(LEN, s.len == 0 ? zero : js_number(env, static_cast<double>(s.len))));
      if (s.modified) members.push_back(keys.member(MODIFIED_MS, js_number(env, *s.modified)));
      define_members(env, record, members);
      records.push_back(record);
    }
    return js_array_of(env, records);
  }
};

void register_files(Registry& r) {
  r.background(
      "readFile",
      [](Name path, std::optional<bool> as_text) {
        auto outcome = service::instance().read(path.bytes, as_text.value_or(false));
        ReadFile read{std::move(path.bytes), std::move(outcome), std::nullopt, false};
        if (const auto* text = std::get_if<service::ReadText>(&read.outcome)) read.ascii = is_ascii(text->content);
        if (const auto* media = std::get_if<service::ReadMedia>(&read.outcome)) read.media = media->info;
        return read;
      },
      [](napi_env env, ReadFile&& read) {
        Object record(env);
        record.set("path", js_name(env, read.path));
        if (const auto* text = std::get_if<service::ReadText>(&read.outcome)) {
          return record.set("content", js_content(env, text->content, read.ascii)).set("languageId", text->language).value();
        }
        record.set("content", "").set("languageId", "plaintext");
        if (read.media) return record.set("media", *read.media).value();
        return record.set("error", std::get<service::ReadFailed>(read.outcome).message).value();
      });

  // The ticket is taken here on the JS thread, so saves of one file land in the order of these
  // calls whatever order the workers run them in, and their promises settle in that order too.
  r.sync(
      "saveFile",
      [](Name path, std::string text) {
        const auto ticket = service::instance().begin_write(path.bytes);
        return QueuedSave{std::move(path.bytes), std::move(text), ticket};
      },
      [](napi_env env, QueuedSave&& queued) {
        auto save = std::make_unique<SaveWork>();
        save->path = std::move(queued.path);
        save->text = std::move(queued.text);
        save->ticket = queued.ticket;
        napi_value promise = create_promise(env, &save->deferred);
        const std::string path = save->path;
        queue_work(env, "saveFile", save.get(), save_execute, save_complete, &save->work, false);
        save.release();  // the completion owns it now
        save_order.asked[path].push_back(queued.ticket);
        return promise;
      });

  r.background(
      "createFile",
      [](Name path) { return mutate(service::instance().create_file(path.bytes), {path.bytes}); },
      [](napi_env env, service::Outcome&& outcome) { return save_result(env, outcome); });

  r.background(
      "createDirectory",
      [](Name path) { return mutate(service::instance().create_directory(path.bytes), {path.bytes}); },
      [](napi_env env, service::Outcome&& outcome) { return save_result(env, outcome); });

  r.background(
      "rename",
      [](Name from, Name to) {
        return mutate(service::instance().rename(from.bytes, to.bytes), {from.bytes, to.bytes});
      },
      [](napi_env env, service::Outcome&& outcome) { return save_result(env, outcome); });

  r.background(
      "paste",
      [](std::vector<Name> sources, Name target, bool move) {
        const Paths from = paths_of(std::move(sources));
        auto outcome = service::instance().paste(from, target.bytes, move);
        std::vector<std::string> touched;
        for (const auto& p : outcome.created) touched.push_back(p.native());
        if (move) {
          for (const auto& p : from) touched.push_back(p.native());
        }
        search::touched(std::move(touched));
        return outcome;
      },
      [](napi_env env, service::PasteOutcome&& outcome) {
        std::vector<Name> created;
        for (const auto& p : outcome.created) created.push_back({p.native()});
        return Object(env)
            .set("ok", !outcome.error.has_value())
            .set("created", created)
            .set("error", outcome.error)
            .value();
      });

  r.background("listDirectory", [](Name folder) { return service::instance().listing(folder.bytes); });

  r.background("fileStamps", [](std::vector<Name> paths) { return service::instance().stamps(bytes_of(std::move(paths))); });

  r.sync("addRoot", [](Name path) { service::instance().add_root(path.bytes); });

  r.sync("setRoots", [](std::vector<Name> paths) { service::instance().set_roots(paths_of(std::move(paths))); });

  r.sync("isAllowed", [](Name path) { return service::instance().is_allowed(path.bytes); });
}

}  // namespace tovran::node
