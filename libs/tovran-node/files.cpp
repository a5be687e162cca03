// The file functions: every change hands the affected paths, as the host wrote them, to the
// search index before its promise resolves, whatever the outcome.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tovran-fs/media.hpp"
#include "tovran-fs/service.hpp"
#include "tovran-node/families.hpp"
#include "tovran-search/changes.hpp"
#include "tovran-work/text.hpp"

namespace tovran::node {

namespace service = fs::service;

namespace {

using Paths = std::vector<std::filesystem::path>;

std::string text_of(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

Paths paths_of(const std::vector<std::string>& texts) { return Paths(texts.begin(), texts.end()); }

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

template <>
struct ToJs<service::Entry> {
  static napi_value convert(napi_env env, const service::Entry& e) {
    return Object(env)
        .set("name", e.name)
        .set("path", text_of(e.path))
        .set("isDirectory", e.is_dir)
        .set("isHidden", e.hidden)
        .value();
  }
};

template <>
struct ToJs<service::Stamp> {
  static napi_value convert(napi_env env, const service::Stamp& s) {
    return Object(env)
        .set("path", text_of(s.path))
        .set("exists", s.exists)
        .set("len", s.len)
        .set("modifiedMs", s.modified)
        .value();
  }
};

void register_files(Registry& r) {
  r.background(
      "readFile",
      [](std::string path, std::optional<bool> as_text) {
        ReadFile read{path, service::instance().read(path, as_text.value_or(false)), std::nullopt};
        // The file's metadata is read here on the worker, never on the JS thread.
        if (const auto* media = std::get_if<service::ReadMedia>(&read.outcome))
          read.media = fs::describe(path, media->kind, media->mime);
        return read;
      },
      [](napi_env env, ReadFile&& read) {
        Object record(env);
        record.set("path", read.path);
        if (const auto* text = std::get_if<service::ReadText>(&read.outcome)) {
          return record.set("content", text->content).set("languageId", text->language).value();
        }
        record.set("content", "").set("languageId", "plaintext");
        if (read.media) return record.set("media", *read.media).value();
        return record.set("error", std::get<service::ReadFailed>(read.outcome).message).value();
      });

  // The ticket is taken here on the JS thread, so saves of one file land in the order of these
  // calls whatever order the workers run them in, and their promises settle in that order too.
  r.sync(
      "saveFile",
      [](std::string path, std::string text) {
        const auto ticket = service::instance().begin_write(path);
        return QueuedSave{std::move(path), std::move(text), ticket};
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
      [](std::string path) { return mutate(service::instance().create_file(path), {path}); },
      [](napi_env env, service::Outcome&& outcome) { return save_result(env, outcome); });

  r.background(
      "createDirectory",
      [](std::string path) { return mutate(service::instance().create_directory(path), {path}); },
      [](napi_env env, service::Outcome&& outcome) { return save_result(env, outcome); });

  r.background(
      "rename",
      [](std::string from, std::string to) { return mutate(service::instance().rename(from, to), {from, to}); },
      [](napi_env env, service::Outcome&& outcome) { return save_result(env, outcome); });

  r.background(
      "paste",
      [](std::vector<std::string> sources, std::string target, bool move) {
        auto outcome = service::instance().paste(paths_of(sources), target, move);
        std::vector<std::string> touched;
        for (const auto& p : outcome.created) touched.push_back(p.native());
        if (move) touched.insert(touched.end(), sources.begin(), sources.end());
        search::touched(std::move(touched));
        return outcome;
      },
      [](napi_env env, service::PasteOutcome&& outcome) {
        std::vector<std::string> created;
        for (const auto& p : outcome.created) created.push_back(text_of(p));
        return Object(env)
            .set("ok", !outcome.error.has_value())
            .set("created", created)
            .set("error", outcome.error)
            .value();
      });

  r.background("listDirectory", [](std::string folder) { return service::instance().list(folder); });

  r.background("fileStamps", [](std::vector<std::string> paths) { return service::instance().stamps(paths_of(paths)); });

  r.sync("addRoot", [](std::string path) { service::instance().add_root(path); });

  r.sync("setRoots", [](std::vector<std::string> paths) { service::instance().set_roots(paths_of(paths)); });

  r.sync("isAllowed", [](std::string path) { return service::instance().is_allowed(path); });
}

}  // namespace tovran::node
