#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "tovran-node/families.hpp"
#include "tovran-proc/stream.hpp"
#include "tovran-toolchain/problems.hpp"
#include "tovran-work/text.hpp"

namespace tovran::node {

namespace {

using proc::stream::Sessions;
using toolchain::Problems;

Sessions& sessions() {
  static Sessions s;
  return s;
}

// The problem matcher of each run of a task, and the ids whose problem lists start afresh. An
// id started again may still have its last run's output and exit on the way, so matchers are
// kept per run: the old output goes to the old matcher, the old exit drops only that one.
struct Readers {
  std::mutex mutex;
  std::vector<std::string> resets;
  std::map<std::pair<std::string, std::uint64_t>, Problems> by_run;

  // The owner's own lines (run 0) go to the id's latest run.
  Problems* find(const std::string& id, std::uint64_t run) {
    if (run != 0) {
      auto it = by_run.find({id, run});
      return it == by_run.end() ? nullptr : &it->second;
    }
    auto after = by_run.upper_bound({id, UINT64_MAX});
    if (after == by_run.begin() || std::prev(after)->first.first != id) return nullptr;
    return &std::prev(after)->second;
  }
};

Readers& readers() {
  static Readers r;
  return r;
}

struct TaskStarted {
  bool ok = false;
  bool busy = false;
  std::optional<std::string> error;
};

struct TaskChunk {
  std::string task_id;
  const char* stream;
  std::string chunk;
};

struct TaskEnded {
  std::string task_id;
  bool cancelled;
  std::optional<std::int32_t> code;
};

struct TaskProblem {
  std::string task_id;
  Name file;
  std::uint32_t line;
  std::uint32_t column;
  const char* severity;
  std::string message;
  std::string source;
};

struct TaskBatch {
  std::vector<TaskChunk> output;
  std::vector<TaskEnded> exits;
  std::vector<TaskProblem> problems;
  std::vector<std::string> resets;
};

// Exits the next pulls hand out before anything newer: those `taskShutdown` drained with the
// output it discards (a task that dies at once on SIGTERM has queued its exit before the drain,
// and the host must still see it end).
struct Carried {
  std::mutex mutex;
  std::deque<TaskBatch> batches;

  void put(TaskBatch batch) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
  }
  std::optional<TaskBatch> take() {
    std::lock_guard lock(mutex);
    if (batches.empty()) return std::nullopt;
    TaskBatch batch = std::move(batches.front());
    batches.pop_front();
    return batch;
  }
};

Carried& carried() {
  static Carried c;
  return c;
}

// The `taskNext` calls, served in the order made; never destroyed, like the sessions.
const std::shared_ptr<PullLine>& task_pulls() {
  static const auto* const line = new std::shared_ptr<PullLine>(std::make_shared<PullLine>(
      [](std::move_only_function<void()> signal) { sessions().when_ready(std::move(signal)); }));
  return *line;
}

const char* stream_name(std::uint8_t stream) {
  switch (stream) {
    case proc::stream::kSystem: return "system";
    case proc::stream::kStderr: return "stderr";
    default: return "stdout";
  }
}

// Output reaches JS as text, each sequence that is not UTF-8 as U+FFFD; the matchers read it
// before, as bytes, so a problem names its file by the bytes the tool printed.
std::string output_text(std::string&& bytes) {
  if (text::is_valid_utf8(bytes)) return std::move(bytes);
  std::string out = text::lossy_utf8(bytes);
  proc::stream::recycle(std::move(bytes));
  return out;
}

// Chunks are fed before exits drop their matchers, so output that arrives in the same batch as
// its task's exit is still matched.
TaskBatch to_task_batch(proc::stream::Batch batch) {
  TaskBatch out;
  {
    Readers& r = readers();
    std::lock_guard lock(r.mutex);
    for (const auto& chunk : batch.chunks) {
      Problems* problems = r.find(chunk.id, chunk.run);
      if (!problems) continue;
      for (auto& d : problems->feed(chunk.text, chunk.stream))
        out.problems.push_back({chunk.id, Name{d.file.native()}, d.line, d.column, toolchain::word(d.severity),
                                text::lossy_utf8(d.message), text::lossy_utf8(d.source)});
    }
    for (const auto& exit : batch.exits) r.by_run.erase({exit.id, exit.run});
    out.resets = std::exchange(r.resets, {});
  }
  out.output.reserve(batch.chunks.size());
  for (auto& chunk : batch.chunks) out.output.push_back({std::move(chunk.id), stream_name(chunk.stream), output_text(std::move(chunk.text))});
  for (auto& exit : batch.exits) out.exits.push_back({std::move(exit.id), exit.cancelled, exit.code});
  return out;
}

}  // namespace

template <>
struct ToJs<TaskStarted> {
  static napi_value convert(napi_env env, const TaskStarted& v) {
    return Object(env).set("ok", v.ok).set("busy", v.busy).set("error", v.error).value();
  }
};
template <>
struct ToJs<TaskEnded> {
  static napi_value convert(napi_env env, const TaskEnded& v) {
    return Object(env).set("taskId", v.task_id).set("cancelled", v.cancelled).set("code", v.code).value();
  }
};
template <>
struct ToJs<TaskProblem> {
  static napi_value convert(napi_env env, const TaskProblem& v) {
    return Object(env)
        .set("taskId", v.task_id)
        .set("file", v.file)
        .set("line", v.line)
        .set("column", v.column)
        .set("severity", v.severity)
        .set("message", v.message)
        .set("source", v.source)
        .value();
  }
};

namespace {

struct ResolveTaskNext {
  napi_value operator()(napi_env env, std::optional<TaskBatch>&& batch) const {
    if (!batch) return js_null(env);
    // Output text goes over in warm memory; its buffers go back to the task readers' pool once
    // the batch reached JS (`delivered`): a batch that cannot reach JS goes back to the line whole.
    napi_value output = js_array(env, batch->output.size());
    for (std::size_t i = 0; i < batch->output.size(); ++i) {
      auto& c = batch->output[i];
      napi_value chunk = js_owned_text(env, std::move(c.chunk), nullptr);
      js_set_element(env, output, static_cast<uint32_t>(i),
                     Object(env).set("taskId", c.task_id).set("stream", c.stream).set("chunk", chunk).value());
    }
    napi_value result = Object(env)
                            .set("output", output)
                            .set("exits", batch->exits)
                            .set("problems", batch->problems)
                            .set("resets", batch->resets)
                            .value();
    return result;
  }
  static void delivered(std::optional<TaskBatch>&& batch) {
    if (!batch) return;
    for (auto& c : batch->output) proc::stream::recycle(std::move(c.chunk));
  }
};

}  // namespace

void task_log(std::string id, std::string text) { sessions().log(std::move(id), std::move(text)); }

void register_task(Registry& r) {
  r.sync("taskStart", [](std::string id, Name program, Arguments args, std::optional<Name> folder,
                         std::optional<TextMap> env, std::optional<std::vector<std::string>> matchers) {
    const std::string& command = program.bytes;
    const std::optional<std::string> cwd = bytes_of(folder);
    Problems problems(matchers, cwd.value_or("."));
    // A task may print and exit at once: its matcher and reset are in place before a pull can
    // take its output. No lock is held across the spawn, which other threads' calls would wait on.
    auto match = [&](std::uint64_t run) {
      if (problems.enabled_count() == 0) return;
      std::lock_guard lock(readers().mutex);
      readers().resets.push_back(id);
      readers().by_run.insert_or_assign({id, run}, std::move(problems));
    };
    const auto outcome = sessions().start(id, command, args, cwd, env.value_or(TextMap{}), Environment::capture(), match);
    using Kind = proc::stream::StartOutcome::Kind;
    if (outcome.kind == Kind::busy) return TaskStarted{false, true, std::nullopt};
    if (outcome.kind == Kind::failed) return TaskStarted{false, false, outcome.error};
    return TaskStarted{true, false, std::nullopt};
  });

  r.pull("taskNext", [](std::optional<std::uint32_t> wait_ms) -> Pull<std::optional<TaskBatch>> {
    return {task_pulls(), std::chrono::milliseconds(wait_ms.value_or(250)), [](bool last) {
              Taken<std::optional<TaskBatch>> taken;
              if (auto batch = carried().take()) {
                taken.value.emplace(std::move(batch));
              } else if (!last) {
                // At the end of its wait (or cut by `taskShutdown`) a pull hands out only what
                // was kept: what arrives later belongs to the pulls after it.
                auto batch = sessions().next_batch(std::chrono::nanoseconds(0));
                if (batch) taken.value.emplace(to_task_batch(std::move(*batch)));
              }
              return taken;
            }, std::nullopt};
  }, ResolveTaskNext{});

  r.sync("taskLog", [](std::string id, std::string text) { task_log(std::move(id), std::move(text)); });
  r.sync("taskCancel", [](std::string id) { return sessions().cancel(id); });
  r.sync("taskCancelAll", [] { sessions().cancel_all(); });
  r.sync("taskRunning", [](std::string id) { return sessions().is_running(id); });
  r.sync("taskRunningIds", [] { return sessions().running_ids(); });
  r.sync("taskShutdown", [] {
    // Never waits for a pull in progress: that pull ends at once instead.
    std::vector<proc::stream::Exit> exits = sessions().shutdown();
    {
      std::lock_guard lock(readers().mutex);
      readers().by_run.clear();
      readers().resets.clear();
    }
    if (!exits.empty()) {
      TaskBatch batch;
      for (auto& e : exits) batch.exits.push_back({std::move(e.id), e.cancelled, e.code});
      carried().put(std::move(batch));
    }
    // Pulls made before it end at once; the first hands out the exits kept.
    task_pulls()->cut();
  });
}

}  // namespace tovran::node
