#include "tovran-lsp/rpc.hpp"

#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

#include "tovran-lsp/framing.hpp"
#include "tovran-proc/spawn.hpp"
#include "tovran-proc/threads.hpp"
#include "tovran-work/text.hpp"

namespace tovran::lsp {

void ReplySlot::fill(Outcome outcome) {
  std::unique_lock lock(mutex_);
  if (outcome_ || handed_) return;
  if (!done_) {
    outcome_ = std::move(outcome);
    filled_.notify_all();
    return;
  }
  handed_ = true;
  auto done = std::move(done_);
  lock.unlock();
  done(std::move(outcome));
}

std::optional<ReplySlot::Outcome> ReplySlot::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return outcome_.has_value(); };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    filled_.wait(lock, ready);
  } else if (!filled_.wait_until(lock, deadline, ready)) {
    return std::nullopt;
  }
  return std::move(*outcome_);
}

namespace {

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Ends every waiting request with `error`; later requests see the connection as ended.
void fail_pending(Pending& pending, const RpcError& error) noexcept {
  std::map<int64_t, Pending::Entry> slots;
  {
    std::lock_guard lock(pending.mutex);
    pending.reader_ended = true;
    slots.swap(pending.slots);
    pending.deadlines.clear();
    pending.timer = nullptr;
  }
  for (auto& [id, entry] : slots) {
    try {
      entry.slot->fill(std::unexpected(error));
    } catch (...) {
      entry.slot->fill(std::unexpected(RpcError::stopped()));  // the text could not be copied
    }
  }
}

// Takes the entry of `id` out, with its deadline; nothing when it is gone already.
std::shared_ptr<ReplySlot> take_locked(Pending& pending, int64_t id) {
  auto it = pending.slots.find(id);
  if (it == pending.slots.end()) return nullptr;
  if (it->second.deadline) pending.deadlines.erase(*it->second.deadline);
  auto slot = std::move(it->second.slot);
  pending.slots.erase(it);
  return slot;
}

void expire(const std::shared_ptr<Pending>& pending, const std::shared_ptr<Outbox>& outbox);

// Sets the timer for the earliest deadline unless it fires by then already. Under the mutex.
void arm_locked(const std::shared_ptr<Pending>& pending, const std::shared_ptr<Outbox>& outbox) {
  if (pending->deadlines.empty() || !pending->timer) return;
  const auto first = pending->deadlines.begin()->first;
  // A time already past means that timer was dropped with its event loop, or fires any moment.
  if (pending->armed && *pending->armed <= first && *pending->armed > std::chrono::steady_clock::now()) return;
  // A timer set later replaces this one; the earlier one only fires early and finds nothing due.
  pending->timer(first, [pending, outbox] { expire(pending, outbox); });
  pending->armed = first;
}

// The timer: requests past their deadline end as timed out, and the server is asked to cancel
// each.
void expire(const std::shared_ptr<Pending>& pending, const std::shared_ptr<Outbox>& outbox) {
  try {
    std::function<void()> read_arrived;
    {
      std::lock_guard lock(pending->mutex);
      if (!pending->deadlines.empty() && pending->deadlines.begin()->first <= std::chrono::steady_clock::now()) {
        read_arrived = pending->read_arrived;
      }
    }
    if (read_arrived) read_arrived();
  } catch (...) {
    // Judged on what was read so far, as before.
  }
  std::vector<std::pair<int64_t, std::shared_ptr<ReplySlot>>> due;
  {
    std::lock_guard lock(pending->mutex);
    pending->armed.reset();
    const auto now = std::chrono::steady_clock::now();
    while (!pending->deadlines.empty() && pending->deadlines.begin()->first <= now) {
      const int64_t id = pending->deadlines.begin()->second;
      due.emplace_back(id, take_locked(*pending, id));
    }
    try {
      arm_locked(pending, outbox);
    } catch (...) {
      // Without a timer the rest could wait for ever; they end now instead.
      while (!pending->deadlines.empty()) {
        const int64_t id = pending->deadlines.begin()->second;
        due.emplace_back(id, take_locked(*pending, id));
      }
    }
  }
  for (auto& [id, slot] : due) {
    if (auto body = encode(Json{{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", id}}}})) {
      (void)outbox->send(std::move(*body));
    }
    slot->fill(std::unexpected(RpcError::timed_out()));
  }
}

void run_writer(std::shared_ptr<Outbox> outbox, std::shared_ptr<Pending> pending) {
  name_thread("lsp-writer");
  try {
    outbox->run();
  } catch (...) {
    // Nothing more reaches the server, so nothing waiting can be answered; closing its input
    // lets it end, which ends the reader and reports the exit.
    fail_pending(*pending, RpcError::thrown("writing to the server", std::current_exception()));
    outbox->abandon();
  }
}

void run_reader(std::shared_ptr<Reading> reading) {
  name_thread("lsp-reader");
  reading->run_thread();
}

void run_stderr(std::shared_ptr<StderrTail> tail, Fd error) {
  name_thread("lsp-stderr");
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(error.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(tail->mutex);
    try {
      tail->bytes.append(buffer, static_cast<std::size_t>(n));
      if (tail->bytes.size() > STDERR_KEPT) tail->bytes.erase(0, tail->bytes.size() - STDERR_KEPT);
    } catch (...) {
      // The tail is only kept for failure reasons; the stream is still drained so the server
      // never blocks on it.
      tail->bytes.clear();
    }
  }
  std::lock_guard lock(tail->mutex);
  tail->ended = true;
  tail->ended_cv.notify_all();
}

}  // namespace

Reading::Reading(Fd output, std::shared_ptr<Pending> pending, std::shared_ptr<Queue<Incoming>> incoming,
                 std::chrono::milliseconds stall_grace)
    : fd_(std::move(output)),
      pending_(std::move(pending)),
      incoming_(std::move(incoming)),
      reader_([this](char* buffer, std::size_t size) -> ssize_t {
        // A read that did not fill the buffer emptied the pipe: rather than a read that would
        // only say so, the caller waits for the pipe to be readable again.
        if (drained_) return FrameReader::NOTHING_YET;
        ssize_t n;
        do {
          n = ::read(fd_.get(), buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? FrameReader::NOTHING_YET : -1;
        if (static_cast<std::size_t>(n) < size) drained_ = true;
        return n;
      }),
      stall_grace_(stall_grace),
      nudge_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Neither reader may wait inside a read: the loop must never, and the thread waits in `poll`.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

bool Reading::adopt(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // Without its nudge the thread could not be told the loop gave the reading back.
  if (ended_ || loop_holds_ || !nudge_) return false;
  wake_ = std::move(wake);
  loop_holds_ = true;
  loop_idle_ = false;
  nudge();  // a thread waiting for output hands the reading over now rather than after it
  return true;
}

void Reading::release() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
  give_to_thread_locked();
}

void Reading::let_go() {
  std::lock_guard lock(mutex_);
  loop_holds_ = false;
  if (ended_) close_locked();
}

bool Reading::free_for_loop() {
  std::lock_guard lock(mutex_);
  return !ended_ && !loop_holds_;
}

Reading::State Reading::state() {
  std::lock_guard lock(mutex_);
  if (ended_) return State::ended;
  return on_loop_ ? State::loop : State::thread;
}

void Reading::give_to_thread_locked() {
  on_loop_ = false;
  nudge();
}

void Reading::hand_back() {
  std::lock_guard lock(mutex_);
  give_to_thread_locked();
}

void Reading::nudge() {
  const uint64_t one = 1;
  (void)!::write(nudge_.get(), &one, sizeof one);
}

Reading::Woken Reading::wait(bool output, int timeout_ms) {
  pollfd fds[2] = {{nudge_.get(), POLLIN, 0}, {output ? fd_.get() : -1, POLLIN, 0}};
  int n;
  while ((n = ::poll(fds, 2, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return Woken::timed_out;
  if (fds[0].revents != 0) {
    uint64_t count;
    (void)!::read(nudge_.get(), &count, sizeof count);
    return Woken::nudged;
  }
  return Woken::readable;
}

bool Reading::turn() {
  loop_turns_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    if (!on_loop_) return false;
  }
  std::lock_guard pumping(pumping_);
  if (pump_aside()) return true;
  hand_back();
  return false;
}

void Reading::awake() {
  std::lock_guard lock(mutex_);
  if (!loop_idle_) return;
  loop_idle_ = false;
  nudge();  // the thread hands the reading back once it is through
}

void Reading::catch_up() {
  std::unique_lock pumping(pumping_, std::try_to_lock);
  if (!pumping) return;  // a reader is at work, and settles what it reads
  {
    std::lock_guard lock(mutex_);
    if (!on_loop_) return;  // the thread reads as soon as output comes
  }
  if (!pump_aside()) hand_back();
}

bool Reading::pump_aside() {
  try {
    return pump_locked(false) == Turn::waiting;
  } catch (...) {
    // The reading ends with it, as it would have on the thread: the thread takes it up.
    failure_ = std::current_exception();
    return false;
  }
}

void Reading::watch_loop() {
  const uint64_t turns = loop_turns_.load(std::memory_order_relaxed);
  if (wait(true, -1) == Woken::nudged) return;  // the reading changed hands
  // The same output wakes the loop; a loop that runs reads it within the grace.
  if (wait(false, static_cast<int>(stall_grace_.count())) == Woken::nudged) return;
  std::lock_guard lock(mutex_);
  if (!on_loop_ || loop_turns_.load(std::memory_order_relaxed) != turns) return;
  pollfd readable{fd_.get(), POLLIN, 0};
  if (::poll(&readable, 1, 0) != 1) return;  // read meanwhile
  on_loop_ = false;
  loop_idle_ = true;
  // Its wake-up runs once the loop is free again, and tells so (`awake`).
  if (wake_) wake_();
}

bool Reading::dispatch(std::string body, bool on_thread) {
  auto value = parse_body(std::move(body));
  if (!value) return true;
  auto message = classify(std::move(*value));
  if (auto* reply = std::get_if<Reply>(&message)) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lock(pending_->mutex);
      slot = take_locked(*pending_, reply->id);
    }
    if (slot) slot->fill(std::move(reply->outcome));
    return true;
  }
  std::optional<Incoming> incoming;
  if (auto* notification = std::get_if<Notification>(&message)) {
    incoming.emplace(std::move(*notification));
  } else if (auto* request = std::get_if<Request>(&message)) {
    incoming.emplace(std::move(*request));
  } else {
    return true;
  }
  if (on_thread) return incoming_->put(std::move(*incoming));
  switch (incoming_->try_put(*incoming)) {
    case Queue<Incoming>::Put::ok: return true;
    case Queue<Incoming>::Put::full: held_ = std::move(incoming); return true;
    case Queue<Incoming>::Put::gone: return false;
  }
  return false;
}

Reading::Turn Reading::pump(bool on_thread) {
  std::lock_guard lock(pumping_);
  return pump_locked(on_thread);
}

Reading::Turn Reading::pump_locked(bool on_thread) {
  drained_ = false;
  if (failure_) {
    if (!on_thread) return Turn::thread;
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  if (held_) {
    if (!on_thread) return Turn::thread;
    if (!incoming_->put(std::move(*held_))) receiver_gone_ = true;
    held_.reset();
  }
  std::string body;
  for (std::size_t messages = 1; !receiver_gone_; ++messages) {
    switch (reader_.next(body, on_thread ? SIZE_MAX : LOOP_BODY_LIMIT)) {
      case FrameReader::Result::body:
        if (!dispatch(std::move(body), on_thread)) receiver_gone_ = true;
        body = std::string();
        if (held_ || (!on_thread && messages >= LOOP_TURN_MESSAGES)) return Turn::thread;
        break;
      case FrameReader::Result::waiting: return Turn::waiting;
      case FrameReader::Result::large: return Turn::thread;
      case FrameReader::Result::end:
      case FrameReader::Result::error: return on_thread ? Turn::ended : Turn::thread;
    }
  }
  return on_thread ? Turn::ended : Turn::thread;
}

void Reading::run_thread() {
  RpcError end = RpcError::stopped();
  try {
    for (;;) {
      bool loop_reads;
      {
        std::lock_guard lock(mutex_);
        loop_reads = on_loop_;
      }
      if (loop_reads) {
        watch_loop();
        continue;
      }
      const Turn turn = pump(true);
      if (turn == Turn::ended) break;
      if (turn != Turn::waiting) continue;
      {
        std::lock_guard lock(mutex_);
        if (wake_ && !loop_idle_ && !reader_.in_body()) {
          on_loop_ = true;
          wake_();
          continue;
        }
      }
      (void)wait(true, -1);
    }
  } catch (...) {
    end = RpcError::thrown("reading from the server", std::current_exception());
  }
  finish(end);
}

void Reading::close_locked() {
  // Only once no loop may still name the descriptor to its poller: a number closed under it and
  // given to another file would have that file taken out of the loop's polling.
  fd_.reset();
}

void Reading::finish(const RpcError& end) {
  // The output is closed before anything is reported, so a server writing on sees EPIPE rather
  // than a pipe nobody drains (at once when no loop holds it, else as soon as the loop lets go).
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (!loop_holds_) close_locked();
    if (wake_) wake_();
  }
  fail_pending(*pending_, end);
  try {
    incoming_->put(Closed{});
  } catch (...) {
    // No room could be made for the last word; the closed end below still tells the taker.
  }
  incoming_->close_sending();
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::start(const std::string& program,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& cwd, const Pairs& extra,
                                                                          const Environment& base) {
  const std::vector<std::string> environment = entries_with(base, extra);
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    std::string search;
    for (const auto& entry : environment) {
      if (entry.starts_with("PATH=")) search = entry.substr(5);
    }
    auto found = program.empty() ? std::nullopt : search_path(program, search);
    if (!found) return std::unexpected("could not start " + program + ": " + proc::os_error_text(ENOENT));
    path = std::move(*found);
  }
  auto spawned = spawn_server(path, program, args, cwd, environment);
  if (!spawned) return std::unexpected("could not start " + program + ": " + proc::os_error_text(spawned.error()));

  // Room for 1 MiB of output lets a large reply arrive in a sixteenth of the reads and wake-ups
  // (each a switch to the server and back); where the system refuses, the default serves.
  ::fcntl(spawned->output.get(), F_SETPIPE_SZ, 1 << 20);
  std::unique_ptr<Connection> c(new Connection(spawned->pid));
  c->outbox_ = std::make_shared<Outbox>(std::move(spawned->input), OUTBOX_BOUND);
  c->pending_ = std::make_shared<Pending>();
  c->incoming_ = std::make_shared<Queue<Incoming>>(INCOMING_BOUND);
  c->stderr_ = std::make_shared<StderrTail>();
  // A thread the system will not give fails this start alone; the connection's end stops the
  // threads already running (input closed, child killed and reaped).
  auto writer = proc::try_thread([o = c->outbox_, p = c->pending_]() mutable { run_writer(std::move(o), std::move(p)); });
  if (!writer) return std::unexpected("could not start " + program + ": " + proc::no_thread(writer.error()));
  writer->detach();
  c->reading_ = std::make_shared<Reading>(std::move(spawned->output), c->pending_, c->incoming_);
  {
    std::lock_guard lock(c->pending_->mutex);
    c->pending_->read_arrived = [reading = std::weak_ptr<Reading>(c->reading_)] {
      if (auto r = reading.lock()) r->catch_up();
    };
  }
  auto reader = proc::try_thread([r = c->reading_]() mutable { run_reader(std::move(r)); });
  if (!reader) return std::unexpected("could not start " + program + ": " + proc::no_thread(reader.error()));
  reader->detach();
  auto errors = proc::try_thread([t = c->stderr_, fd = std::move(spawned->error)]() mutable { run_stderr(std::move(t), std::move(fd)); });
  if (!errors) return std::unexpected("could not start " + program + ": " + proc::no_thread(errors.error()));
  errors->detach();
  return c;
}

Connection::~Connection() {
  close_input();
  // A reader waiting for room in the incoming queue must not wait for a taker that is gone.
  incoming_->close_receiving();
  std::lock_guard lock(child_mutex_);
  child_.kill_and_reap();
}

std::expected<void, RpcError> Connection::send(const Json& message) { return deliver(encode(message)); }

std::expected<void, RpcError> Connection::deliver(std::expected<std::string, RpcError> body) {
  if (!body) return std::unexpected(body.error());
  switch (outbox_->send(std::move(*body))) {
    case Outbox::Put::ok: return {};
    case Outbox::Put::full: return std::unexpected(RpcError::failed("the server has stopped reading its input"));
    case Outbox::Put::gone: break;
  }
  return std::unexpected(RpcError::stopped());
}

std::expected<int64_t, RpcError> Connection::enter(const std::string& method, const Json& params,
                                                   const std::shared_ptr<ReplySlot>& slot,
                                                   const Timer* timer, milliseconds limit) {
  const int64_t id = next_id_.fetch_add(1);
  {
    std::lock_guard lock(pending_->mutex);
    // Nothing can answer once the output has ended; waiting for the deadline would only stall.
    if (pending_->reader_ended) return std::unexpected(RpcError::stopped());
    auto [entry, _] = pending_->slots.emplace(id, Pending::Entry{slot, std::nullopt});
    if (timer) {
      try {
        pending_->timer = *timer;
        entry->second.deadline = pending_->deadlines.emplace(deadline_after(limit), id);
        arm_locked(pending_, outbox_);
      } catch (...) {
        // Without its timer the request could wait for ever; it ends here instead.
        take_locked(*pending_, id);
        return std::unexpected(RpcError::thrown("timing the request", std::current_exception()));
      }
    }
  }
  if (auto sent = deliver(encode(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}}, "params", params)); !sent) {
    std::lock_guard lock(pending_->mutex);
    take_locked(*pending_, id);
    return std::unexpected(sent.error());
  }
  return id;
}

std::expected<Json, RpcError> Connection::request(const std::string& method, const Json& params, milliseconds limit) {
  auto slot = std::make_shared<ReplySlot>();
  auto id = enter(method, params, slot, nullptr, limit);
  if (!id) return std::unexpected(id.error());
  if (auto outcome = slot->wait_until(deadline_after(limit))) return std::move(*outcome);
  bool forgotten = false;
  {
    std::lock_guard lock(pending_->mutex);
    forgotten = take_locked(*pending_, *id) != nullptr;
  }
  if (!forgotten) {
    // The reader took the entry just now and is filling it; filling never waits.
    if (auto outcome = slot->wait_until(std::chrono::steady_clock::time_point::max())) return std::move(*outcome);
  }
  (void)notify("$/cancelRequest", Json{{"id", *id}});
  return std::unexpected(RpcError::timed_out());
}

void Connection::request(const std::string& method, const Json& params, milliseconds limit, ReplySlot::Done done,
                         const Timer& timer) {
  auto slot = std::make_shared<ReplySlot>(std::move(done));
  if (auto id = enter(method, params, slot, &timer, limit); !id) slot->fill(std::unexpected(id.error()));
}

std::expected<void, RpcError> Connection::notify(const std::string& method, const Json& params) {
  return deliver(encode(Json{{"jsonrpc", "2.0"}, {"method", method}}, "params", params));
}

std::expected<void, RpcError> Connection::respond(const Json& id, const Json& result) {
  return deliver(encode(Json{{"id", id}, {"jsonrpc", "2.0"}}, "result", result));
}

std::expected<void, RpcError> Connection::respond_error(const Json& id, int64_t code, const std::string& message) {
  return send(Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

std::optional<Incoming> Connection::next_incoming(milliseconds wait) {
  std::lock_guard lock(incoming_mutex_);
  return incoming_->take_until(deadline_after(wait));
}

std::optional<std::string> summarize_stderr(std::string_view bytes) {
  const std::string decoded = text::lossy_utf8(bytes);
  const std::string_view all = text::trim(decoded);
  if (all.empty()) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  for (int line = 0; line < 3 && start <= all.size(); ++line) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view piece = all.substr(start, end - start);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (line > 0) out += ' ';
    out += text::trim(piece);
    if (end == all.size()) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::string> Connection::stderr_tail() {
  std::lock_guard lock(stderr_->mutex);
  return summarize_stderr(stderr_->bytes);
}

void Connection::settle_stderr(milliseconds wait) {
  std::unique_lock lock(stderr_->mutex);
  stderr_->ended_cv.wait_until(lock, deadline_after(wait), [&] { return stderr_->ended; });
}

void Connection::close_input() { outbox_->close(); }

void Connection::fail(const RpcError& error) {
  fail_pending(*pending_, error);
  close_input();
  std::lock_guard lock(child_mutex_);
  child_.kill_and_reap();
}

bool Connection::is_running() {
  // A child whose output has ended can answer nothing, and it may not be waitable yet: its pipes
  // close before it becomes a zombie, and the exit event goes out as soon as they close.
  {
    std::lock_guard lock(pending_->mutex);
    if (pending_->reader_ended) return false;
  }
  std::lock_guard lock(child_mutex_);
  return child_.peek() == ChildProcess::State::running;
}

void Connection::terminate(milliseconds grace) {
  const auto deadline = deadline_after(grace);
  for (;;) {
    {
      std::lock_guard lock(child_mutex_);
      switch (child_.peek()) {
        case ChildProcess::State::exited: child_.reap(); return;
        case ChildProcess::State::unknown: return;
        case ChildProcess::State::running: break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        child_.kill_and_reap();
        return;
      }
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace tovran::lsp
