#include "tovran-proxy/flow_store.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tovran-proxy/ascii.hpp"
#include "tovran-proxy/body_decode.hpp"
#include "tovran-proxy/flow_view.hpp"
#include "tovran-work/pages.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy {
namespace {

// What a kept body holds in memory: its allocation, not its length (a body grown chunk by chunk
// holds up to twice its length until its side ends). A short one lives inside the flow.
std::uint64_t held(const std::string& body) {
  static const std::size_t inline_capacity = std::string().capacity();
  return body.capacity() > inline_capacity ? body.capacity() : body.size();
}

std::uint64_t bytes_of(const Flow& flow) {
  return held(flow.request_body) + held(flow.response_body) + flow.message_bytes;
}

std::optional<std::string> content_type_of(const HeaderList& headers) {
  if (auto value = find_header(headers, "content-type")) return std::string(*value);
  return std::nullopt;
}

// Full Unicode lower-casing. ASCII text, the usual case for URLs and API bodies, takes a shortcut
// with the same result; anything else is made valid UTF-8 first.
std::string lowered(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? ascii_lowered(s) : text::to_lower(text::lossy_utf8(s));
}

// Lowers `text` into `to` (resized to fit) when all of it is ASCII, and says whether it was: sixteen
// bytes a step, in vectors the compiler maps to the machine's own. Otherwise `to` holds nothing of use.
bool lower_ascii_into(std::string_view text, std::string& to) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  to.resize(text.size());
  const char* from = text.data();
  char* out = to.data();
  const std::size_t n = text.size();
  Bytes high{};
  std::size_t i = 0;
  for (; i + sizeof(Bytes) <= n; i += sizeof(Bytes)) {
    Bytes v;
    std::memcpy(&v, from + i, sizeof v);
    high |= v;
    v += static_cast<Bytes>(v - 'A' < 26) & 32;
    std::memcpy(out + i, &v, sizeof v);
  }
  unsigned char all = 0;
  for (std::size_t k = 0; k < sizeof(Bytes); ++k) all |= high[k];
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(from[i]);
    all |= c;
    out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26u ? 32 : 0));
  }
  return all < 0x80;
}

// Whether `text`, lower-cased, contains the lower-cased query. ASCII text is lowered into
// `scratch`, which is kept from call to call: a fresh copy of each body, lowered, cost a search over
// many flows more than the finding itself.
bool contains_lowered(std::string_view text, const std::string& query, std::string& scratch) {
  if (lower_ascii_into(text, scratch)) return std::string_view(scratch).find(query) != std::string_view::npos;
  return lowered(text).find(query) != std::string::npos;
}

std::uint64_t bytes_of(const DecodedBody& decoded) { return decoded && *decoded ? held((*decoded)->bytes) : 0; }

// What `decode_bounded` makes of a kept body, to be shared.
DecodedBody decoded_body(std::string_view encoding, std::string_view body) {
  return std::make_shared<const std::optional<Decoded>>(decode_bounded(encoding, body));
}

// A body as a search takes it out of the store, under the store's lock. A plain ASCII one leaves
// lowered already, the copy and the lowering one pass over memory a search finds cold. A
// compressed one leaves as the text kept of it, when there is one, else as it is, to be decoded
// outside the lock; either is lowered outside it.
struct SearchedBody {
  std::string text;
  bool lowered = false;
  std::optional<std::string> encoding;
  DecodedBody decoded;

  void take(const HeaderList& headers, const std::string& body, const DecodedBody& kept) {
    const auto coding = find_header(headers, "content-encoding");
    encoding = coding ? std::optional<std::string>(*coding) : std::nullopt;
    decoded = encoding ? kept : nullptr;
    lowered = false;
    if (decoded && *decoded) return;  // its text serves; the kept bytes are not read
    lowered = !encoding && lower_ascii_into(body, text);
    if (!lowered) text.assign(body);
  }
  bool undecoded() const { return encoding && !decoded; }
  // Cut bodies are decoded too: whatever decodes of them is still worth finding. Each only as far
  // as what the store keeps of it bounds (`decode_bound`), so what a decode costs follows the
  // store's bytes, not what they expand to.
  void decode() { decoded = decoded_body(*encoding, text); }
  bool contains(const std::string& query, std::string& scratch) const {
    if (lowered) return text.find(query) != std::string::npos;
    return contains_lowered(decoded && *decoded ? std::string_view((*decoded)->bytes) : std::string_view(text), query,
                            scratch);
  }
};

// What a kept message holds in memory: its shown text or Base64, not the payload it came from.
std::uint64_t stored_bytes(const WsMessage& m) {
  return (m.text ? m.text->size() : 0) + (m.base64 ? m.base64->size() : 0);
}

// The shown form of one WebSocket payload; `at`, `size`, `truncated`, `outgoing` and `kind` too.
WsMessage shown_message(bool outgoing, WsKind kind, std::string_view data, std::uint64_t size) {
  WsMessage m;
  m.at = wall_clock_ms();
  m.outgoing = outgoing;
  m.kind = kind;
  m.size = static_cast<double>(size);
  m.truncated = size > data.size();
  switch (kind) {
    case WsKind::binary:
      m.base64 = base64_encode(data);
      break;
    case WsKind::close:
      if (data.size() >= 2) {
        const unsigned code = static_cast<unsigned char>(data[0]) << 8 | static_cast<unsigned char>(data[1]);
        const std::string reason = text::lossy_utf8(data.substr(2));
        m.text = reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
      } else {
        m.text = "";
      }
      break;
    case WsKind::text:
    case WsKind::ping:
    case WsKind::pong:
      if (text::is_valid_utf8(data)) {
        m.text = std::string(data);
      } else if (data.size() < size) {
        // The engine cut the payload, possibly inside a character: show what is whole.
        m.text = std::string(data.substr(0, text::valid_prefix(data)));
      } else {
        m.base64 = base64_encode(data);
      }
      break;
  }
  return m;
}

}  // namespace

FlowStore::FlowStore(FlowLimits limits, std::uint32_t last_id) : limits_(limits) { inner_.next_id = last_id; }

FlowSummary FlowStore::blank(std::string method, std::string url, std::string scheme, std::string host,
                             std::string path, std::optional<FlowClient> client) {
  FlowSummary s;
  s.started = wall_clock_ms();
  s.method = std::move(method);
  s.url = std::move(url);
  s.scheme = std::move(scheme);
  s.host = std::move(host);
  s.path = std::move(path);
  s.client = std::move(client);
  return s;
}

std::unique_lock<std::mutex> FlowStore::locked() const {
  for (int i = 0; i < 64; ++i) {
    if (mutex_.try_lock()) return std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return std::unique_lock<std::mutex>(mutex_);
}

FlowStore::Dropped FlowStore::take_dropped() {
  Dropped taken;
  taken.flows.swap(inner_.dropped);
  taken.texts.swap(inner_.dropped_texts);
  return taken;
}

template <class Change>
void FlowStore::update(std::uint32_t id, Change&& change) {
  if (id == 0) return;
  bool wake = false;
  Dropped dropped;
  {
    auto lock = locked();
    if (auto it = inner_.flows.find(id); it != inner_.flows.end()) {
      // Marked first: a change that ends in eviction takes the mark out again.
      wake = mark(it->second);
      change(it->second);
    }
    dropped = take_dropped();
  }
  if (wake) wake_waiters();
}

std::uint32_t FlowStore::take_id() {
  // Past the largest id numbering starts again at 1, stepping over ids still stored.
  do {
    if (++inner_.next_id == 0) inner_.next_id = 1;
  } while (inner_.flows.contains(inner_.next_id));
  return inner_.next_id;
}

std::uint32_t FlowStore::insert(FlowSummary summary, std::string version, HeaderList headers) {
  return insert_with(std::move(summary), std::move(version), std::move(headers), [](Flow&) {});
}

template <class Fill>
std::uint32_t FlowStore::insert_with(FlowSummary summary, std::string version, HeaderList headers, Fill&& fill) {
  if (!recording_.load()) return 0;
  std::uint32_t id;
  bool wake = false;
  Dropped dropped;
  {
    auto lock = locked();
    id = take_id();
    summary.id = id;
    Flow& flow = inner_.flows[id];
    flow.summary = std::move(summary);
    flow.version = std::move(version);
    flow.request_headers = std::move(headers);
    flow.started = std::chrono::steady_clock::now();
    flow.arrival = ++inner_.arrivals;
    fill(flow);
    inner_.order.push_back(id);
    wake = mark(flow);
    evict();
    dropped = take_dropped();
  }
  if (wake) wake_waiters();
  return id;
}

std::uint32_t FlowStore::tunnel(std::string_view host, std::uint16_t port, std::optional<FlowClient> client) {
  auto summary = blank("CONNECT", std::string(host) + ":" + std::to_string(port), "https", std::string(host), "",
                       std::move(client));
  return insert(std::move(summary), "HTTP/1.1", {});
}

void FlowStore::ruled(std::uint32_t id, std::vector<std::string> names, bool mocked) {
  update(id, [&](Flow& f) {
    f.summary.rules = std::move(names);
    f.summary.mocked = mocked;
  });
}

void FlowStore::sent(std::uint32_t id, HeaderList headers) {
  update(id, [&](Flow& f) {
    f.request_headers = std::move(headers);
    changed(f, Side::request);
  });
}

void FlowStore::remote(std::uint32_t id, std::string url) {
  update(id, [&](Flow& f) { f.summary.remote = std::move(url); });
}

void FlowStore::pause(std::uint32_t id, std::optional<Hold> hold) {
  update(id, [&](Flow& f) {
    if (hold) {
      f.summary.paused = hold->side;
      f.summary.paused_by = std::move(hold->rule);
    } else {
      f.summary.paused.reset();
      f.summary.paused_by.reset();
    }
  });
}

void FlowStore::set_body(Flow& flow, Side side, std::string_view body) {
  changed(flow, side);
  std::string& kept = side == Side::request ? flow.request_body : flow.response_body;
  inner_.kept -= held(kept);
  std::string(body.substr(0, limits_.body_bytes)).swap(kept);  // sized to the new body, not the old
  inner_.kept += held(kept);
  give_up_decoded();
  if (side == Side::request) {
    flow.request_seen = body.size();
    flow.summary.request_size = static_cast<double>(body.size());
  } else {
    flow.response_seen = body.size();
    flow.summary.response_size = static_cast<double>(body.size());
  }
}

void FlowStore::rewrite_request(std::uint32_t id, std::string_view method, std::string_view url,
                                const Message& edited) {
  if (id == 0) return;
  UrlParts parts = split_url(url);
  auto graphql = graphql_operation(std::string_view(edited.body).substr(0, limits_.body_bytes));
  update(id, [&](Flow& f) {
    f.summary.method = method;
    f.summary.url = url;
    f.summary.scheme = std::move(parts.scheme);
    f.summary.host = std::move(parts.host);
    f.summary.path = std::move(parts.path);
    f.summary.edited = true;
    f.summary.graphql = std::move(graphql);
    f.request_headers = edited.headers;
    set_body(f, Side::request, edited.body);
  });
}

void FlowStore::rewrite_response(std::uint32_t id, std::uint16_t status, const Message& edited) {
  update(id, [&](Flow& f) {
    f.summary.status = status;
    f.summary.content_type = content_type_of(edited.headers);
    f.summary.edited = true;
    f.response_headers = edited.headers;
    set_body(f, Side::response, edited.body);
  });
}

void FlowStore::respond(std::uint32_t id, std::uint16_t status, HeaderList headers) {
  update(id, [&](Flow& f) {
    f.summary.status = status;
    f.summary.content_type = content_type_of(headers);
    f.summary.ttfb_ms = ms_since(f.started);
    f.response_headers = std::move(headers);
    changed(f, Side::response);
  });
}

void FlowStore::append_locked(Flow& flow, Side side, std::string_view chunk, std::optional<std::uint64_t> total) {
  const bool request = side == Side::request;
  std::uint64_t& seen = request ? flow.request_seen : flow.response_seen;
  std::string& kept = request ? flow.request_body : flow.response_body;
  seen += chunk.size();
  (request ? flow.summary.request_size : flow.summary.response_size) = static_cast<double>(seen);
  const std::size_t room = kept.size() < limits_.body_bytes ? limits_.body_bytes - kept.size() : 0;
  const std::size_t taken = std::min(room, chunk.size());
  if (taken == 0) return;
  changed(flow, side);
  const std::uint64_t before = held(kept);
  if (kept.empty() && total) {
    const std::size_t wanted = std::min<std::uint64_t>(std::max<std::uint64_t>(*total, taken), limits_.body_bytes);
    if (!reuse_spare(kept, wanted)) {
      kept.reserve(wanted);
      // Sized to what will arrive, so it fills whole: large ones fault in by the 2 MiB page.
      if (kept.capacity() >= huge_buffer_bytes) back_with_huge_pages(kept.data(), kept.capacity());
    }
  }
  kept.append(chunk.substr(0, taken));
  inner_.kept += held(kept) - before;
}

void FlowStore::settle(Flow& flow, Side side) {
  // A body whose length was not known grew by doubling; once it is whole its slack is given back,
  // so what the store counts, and evicts by, is close to what it keeps.
  std::string& kept = side == Side::request ? flow.request_body : flow.response_body;
  const std::uint64_t before = held(kept);
  if (before - kept.size() <= kept.size() / 8 + 4096) return;
  kept.shrink_to_fit();
  inner_.kept -= before - held(kept);
}

void FlowStore::append(std::uint32_t id, Side side, std::string_view chunk, std::optional<std::uint64_t> total,
                       bool last) {
  if (chunk.empty() && !last) return;
  update(id, [&](Flow& f) {
    if (!chunk.empty()) append_locked(f, side, chunk, total);
    if (last) end_side(f, side);
    // Last: the flow it ends is the newest change, and settled, before anything is evicted for it.
    evict();
  });
}

void FlowStore::end_side(Flow& f, Side side) {
  settle(f, side);
  if (side == Side::request) {
    if (f.summary.method != "GET") f.summary.graphql = graphql_operation(f.request_body);
    return;
  }
  if (f.summary.state == FlowState::pending) f.summary.state = FlowState::done;
  f.summary.duration_ms = ms_since(f.started);
}

void FlowStore::request_done(std::uint32_t id) {
  update(id, [&](Flow& f) { end_side(f, Side::request); });
}

void FlowStore::finish(std::uint32_t id) {
  update(id, [&](Flow& f) { end_side(f, Side::response); });
}

void FlowStore::fail(std::uint32_t id, std::string message) {
  update(id, [&](Flow& f) {
    settle(f, Side::request);
    settle(f, Side::response);
    f.summary.state = FlowState::failed;
    f.summary.error = std::move(message);
    f.summary.paused.reset();
    f.summary.paused_by.reset();
    f.summary.duration_ms = ms_since(f.started);
  });
}

void FlowStore::distrust(std::uint32_t id, std::string message) {
  update(id, [&](Flow& f) {
    f.summary.state = FlowState::failed;
    f.summary.error = std::move(message);
    f.summary.untrusted = true;
    f.summary.duration_ms = ms_since(f.started);
  });
}

void FlowStore::tunnel_closed(std::uint32_t id, std::uint64_t from_client, std::uint64_t from_server,
                              std::optional<std::string> error) {
  update(id, [&](Flow& f) {
    f.summary.request_size = static_cast<double>(from_client);
    f.summary.response_size = static_cast<double>(from_server);
    f.summary.duration_ms = ms_since(f.started);
    if (error) {
      f.summary.state = FlowState::failed;
      f.summary.error = std::move(error);
    } else {
      f.summary.state = FlowState::tunnel;
    }
  });
}

void FlowStore::message(std::uint32_t id, bool outgoing, WsKind kind, std::string_view data, std::uint64_t size) {
  if (id == 0) return;
  // Shaped before locking so the engine's writers wait only for the bookkeeping.
  WsMessage shown = shown_message(outgoing, kind, data, size);
  update(id, [&](Flow& f) {
    ++f.summary.messages;
    if (f.messages.size() >= limits_.messages) return;
    const std::uint64_t stored = stored_bytes(shown);
    f.messages.push_back(std::move(shown));
    f.message_bytes += stored;
    inner_.kept += stored;
    cut_messages(f);
    evict();
  });
}

void FlowStore::cut_messages(Flow& flow) {
  // A lone flow is never evicted, so one long conversation keeps within the byte budget by
  // itself: its oldest payloads go first, their sizes and the message count stay.
  while (bytes_of(flow) > limits_.bytes && flow.messages_cut < flow.messages.size()) {
    WsMessage& m = flow.messages[flow.messages_cut++];
    const std::uint64_t stored = stored_bytes(m);
    flow.message_bytes -= stored;
    inner_.kept -= stored;
    if (m.text) m.text.emplace();
    if (m.base64) m.base64.emplace();
    m.truncated = true;
  }
}

std::optional<FlowSummary> FlowStore::summary(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = inner_.flows.find(id);
  if (it == inner_.flows.end()) return std::nullopt;
  return it->second.summary;
}

std::optional<RecordedRequest> FlowStore::request_of(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = inner_.flows.find(id);
  if (it == inner_.flows.end()) return std::nullopt;
  const Flow& f = it->second;
  return RecordedRequest{f.summary.method, f.summary.url, f.request_headers, f.request_body,
                         f.request_body.size() == f.request_seen};
}

std::optional<FlowDetail> FlowStore::detail(std::uint32_t id) {
  // Copied under the lock, decoded outside it: recording never waits for a body to decode.
  Flow f;
  {
    std::lock_guard lock(mutex_);
    auto it = inner_.flows.find(id);
    if (it == inner_.flows.end()) return std::nullopt;
    f = it->second;
  }
  FlowDetail d;
  d.request = shown(f, Side::request, f.request_headers);
  if (f.response_headers) d.response = shown(f, Side::response, *f.response_headers);
  d.summary = std::move(f.summary);
  d.version = std::move(f.version);
  d.messages = std::move(f.messages);
  return d;
}

BodyView FlowStore::shown(const Flow& f, Side side, const HeaderList& headers) {
  const bool request = side == Side::request;
  const std::string& kept = request ? f.request_body : f.response_body;
  const std::uint64_t seen = request ? f.request_seen : f.response_seen;
  DecodedBody decoded = request ? f.request_decoded : f.response_decoded;
  // A cut body's encoded stream is incomplete, so it is shown as kept, with no decode.
  if (seen > kept.size()) return view(headers, kept, seen, std::nullopt);
  const auto encoding = find_header(headers, "content-encoding");
  if (!encoding) return view(headers, kept, seen, std::nullopt);
  if (!decoded) {
    decoded = decoded_body(*encoding, kept);
    keep_decoded(f.summary.id, f.edition, side, decoded);
  }
  return view(headers, kept, seen, *decoded);
}

std::vector<FlowSummary> FlowStore::next_batch(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!inner_.any_changed()) {
      if (now >= deadline) return {};
      wake_.wait_until(lock, deadline);
      continue;
    }
    // Changes that follow a batch closely gather until the gap has passed, and no writer wakes
    // this wait meanwhile (only the first marked change wakes).
    const auto due = std::min(inner_.last_batch + batch_gap, deadline);
    if (now >= due) {
      inner_.last_batch = now;
      break;
    }
    wake_.wait_until(lock, due);
  }
  return take_changed();
}

std::optional<std::vector<FlowSummary>> FlowStore::take_batch(std::chrono::steady_clock::time_point& due,
                                                              bool now_anyway) {
  std::lock_guard lock(mutex_);
  if (!inner_.any_changed()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  due = inner_.last_batch + batch_gap;
  if (now < due && !now_anyway) return std::nullopt;
  inner_.last_batch = now;
  return take_changed();
}

void FlowStore::when_changed(std::move_only_function<void()> signal) {
  {
    std::lock_guard lock(mutex_);
    if (!inner_.any_changed()) {
      on_changed_ = std::move(signal);
      return;
    }
  }
  signal();
}

bool FlowStore::mark(Flow& flow) {
  if (flow.marked) return false;
  flow.marked = true;
  const bool first = !inner_.any_changed();
  inner_.changed.push_back(flow.summary.id);
  return first;
}

std::vector<FlowSummary> FlowStore::take_changed() {
  std::vector<std::uint32_t>& changed = inner_.changed;
  // Mostly in order already: flows are marked about as they are made.
  std::sort(changed.begin(), changed.end());
  std::vector<FlowSummary> out;
  out.reserve(changed.size() - inner_.stale);
  for (std::uint32_t id : changed) {
    // A flow gone since it was marked has no row; an id taken again after it went is listed
    // twice, and its flow gives its row once.
    auto it = inner_.flows.find(id);
    if (it == inner_.flows.end() || !it->second.marked) continue;
    it->second.marked = false;
    out.push_back(it->second.summary);
  }
  changed.clear();
  inner_.stale = 0;
  return out;
}

void FlowStore::wake_waiters() {
  wake_.notify_all();
  std::move_only_function<void()> signal;
  {
    std::lock_guard lock(mutex_);
    signal = std::exchange(on_changed_, nullptr);
  }
  if (signal) signal();
}

std::vector<std::uint32_t> FlowStore::search(std::string_view query, const Cancel& cancel) {
  const std::string q = text::to_lower(query);
  if (q.empty()) return {};
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(mutex_);
    ids.assign(inner_.order.begin(), inner_.order.end());
  }
  // One flow at a time is copied under the lock and searched outside it, so the engine's writes
  // wait at most for one copy, never for a decode. The copies go into the same buffers each time.
  std::vector<std::uint32_t> found;
  std::string url;
  SearchedBody request_body;
  bool has_response = false;
  SearchedBody response_body;
  std::uint32_t edition = 0;
  std::vector<std::string> texts;
  std::string scratch;
  for (std::uint32_t id : ids) {
    if (cancel.is_cancelled()) break;
    // Let go before the lock: a text the store gave up meanwhile is freed here, not under it.
    request_body.decoded = nullptr;
    response_body.decoded = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = inner_.flows.find(id);
      if (it == inner_.flows.end()) continue;
      const Flow& f = it->second;
      url.assign(f.summary.url);
      request_body.take(f.request_headers, f.request_body, f.request_decoded);
      has_response = f.response_headers.has_value();
      if (has_response) response_body.take(*f.response_headers, f.response_body, f.response_decoded);
      edition = f.edition;
      texts.clear();
      for (const WsMessage& m : f.messages) {
        if (m.text) texts.push_back(*m.text);
      }
    }
    const auto body_contains = [&](SearchedBody& body, Side side) {
      if (body.undecoded()) {
        body.decode();
        keep_decoded(id, edition, side, body.decoded);
      }
      return body.contains(q, scratch);
    };
    const bool hit = contains_lowered(url, q, scratch) || body_contains(request_body, Side::request) ||
                     (has_response && body_contains(response_body, Side::response)) ||
                     std::any_of(texts.begin(), texts.end(),
                                 [&](const std::string& t) { return contains_lowered(t, q, scratch); });
    if (hit) found.push_back(id);
  }
  return found;
}

void FlowStore::changed(Flow& flow, Side side) {
  ++flow.edition;
  forget_decoded(flow, side);
}

void FlowStore::forget_decoded(Flow& flow, Side side) {
  DecodedBody& decoded = side == Side::request ? flow.request_decoded : flow.response_decoded;
  if (!decoded) return;
  inner_.decoded -= bytes_of(decoded);
  inner_.dropped_texts.push_back(std::move(decoded));
  decoded = nullptr;
  if (!flow.request_decoded && !flow.response_decoded) inner_.decoded_flows.erase(flow.arrival);
}

void FlowStore::keep_decoded(std::uint32_t id, std::uint32_t edition, Side side, const DecodedBody& decoded) {
  const std::uint64_t size = bytes_of(decoded);
  std::lock_guard lock(mutex_);
  auto it = inner_.flows.find(id);
  // A flow gone, or changed since it was read, keeps nothing decoded from what it was.
  if (it == inner_.flows.end() || it->second.edition != edition) return;
  Flow& flow = it->second;
  DecodedBody& slot = side == Side::request ? flow.request_decoded : flow.response_decoded;
  if (slot) return;  // another reader kept its own meanwhile
  // Only in the room the flows leave: a look at a flow never pushes one out of the store.
  if (inner_.kept + inner_.decoded + size > limits_.bytes) return;
  if (!flow.request_decoded && !flow.response_decoded) inner_.decoded_flows.emplace(flow.arrival, id);
  slot = decoded;
  inner_.decoded += size;
}

void FlowStore::drop(std::uint32_t id) {
  auto it = inner_.flows.find(id);
  if (it == inner_.flows.end()) return;
  inner_.kept -= bytes_of(it->second);
  forget_decoded(it->second, Side::request);
  forget_decoded(it->second, Side::response);
  keep_spare(it->second.request_body);
  keep_spare(it->second.response_body);
  const bool marked = it->second.marked;
  inner_.dropped.push_back(inner_.flows.extract(it));
  if (!marked) return;
  // A host that takes no batches while traffic evicts would let gone ids pile up: once they are
  // half the list they are swept out.
  auto& changed = inner_.changed;
  if (++inner_.stale * 2 <= changed.size() || changed.size() < 64) return;
  std::erase_if(changed, [&](std::uint32_t gone) {
    auto found = inner_.flows.find(gone);
    return found == inner_.flows.end() || !found->second.marked;
  });
  // An id listed twice (taken again after it went) keeps one entry per marked flow.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  inner_.stale = 0;
}

// A full store evicts a flow for each new one: handing a large body's pages to the next large body
// spares faulting in fresh ones, a trap per page that cost a large download a fifth of its time.
void FlowStore::keep_spare(std::string& body) {
  if (body.capacity() < huge_buffer_bytes || inner_.spare_bodies.size() >= spare_bodies_kept) return;
  body.clear();
  inner_.spare_bodies.push_back(std::move(body));
}

bool FlowStore::reuse_spare(std::string& body, std::size_t wanted) {
  if (wanted < huge_buffer_bytes) return false;
  auto& spares = inner_.spare_bodies;
  // Never one much larger than wanted: the store counts what a body holds, so the slack would
  // count against the flows kept.
  const auto fits = std::ranges::find_if(spares, [&](const std::string& s) {
    return s.capacity() >= wanted && s.capacity() - wanted <= wanted / 8 + 4096;
  });
  if (fits == spares.end()) return false;
  body = std::move(*fits);
  spares.erase(fits);
  return true;
}

void FlowStore::give_up_decoded() {
  while (inner_.kept + inner_.decoded > limits_.bytes && !inner_.decoded_flows.empty()) {
    Flow& oldest = inner_.flows.at(inner_.decoded_flows.begin()->second);
    forget_decoded(oldest, Side::request);
    forget_decoded(oldest, Side::response);
  }
}

void FlowStore::evict() {
  // Decoded texts live in the room the flows leave: when the flows need it the texts go first, and
  // no flow goes while one is kept.
  give_up_decoded();
  // A lone flow stays whatever its size: evicting it would lose the exchange being recorded.
  while (inner_.order.size() > limits_.flows || (inner_.order.size() > 1 && inner_.kept > limits_.bytes)) {
    drop(inner_.order.front());
    inner_.order.pop_front();
  }
}

void FlowStore::remove(std::span<const std::uint32_t> ids) {
  const std::unordered_set<std::uint32_t> gone(ids.begin(), ids.end());
  Dropped dropped;
  std::lock_guard lock(mutex_);
  for (std::uint32_t id : gone) drop(id);
  std::erase_if(inner_.order, [&](std::uint32_t id) { return gone.contains(id); });
  dropped = take_dropped();
}

void FlowStore::clear() {
  // Taken out under the lock, freed outside it: the engine's writers never wait for the freeing.
  std::deque<std::uint32_t> order;
  std::unordered_map<std::uint32_t, Flow> flows;
  std::vector<std::string> spares;
  Dropped dropped;
  {
    std::lock_guard lock(mutex_);
    order.swap(inner_.order);
    flows.swap(inner_.flows);
    dropped = take_dropped();
    spares.swap(inner_.spare_bodies);
    inner_.changed.clear();
    inner_.stale = 0;
    inner_.kept = 0;
    inner_.decoded = 0;
    inner_.decoded_flows.clear();
  }
  wake_waiters();
  flows = {};
  order = {};
  spares = {};
  dropped = {};
  give_back_freed_memory();
}

void FlowStore::drop_spares() {
  std::vector<std::string> spares;
  std::lock_guard lock(mutex_);
  spares.swap(inner_.spare_bodies);
}

void FlowStore::set_recording(bool on) { recording_.store(on); }

std::uint32_t FlowStore::import(const ImportedFlow& record) {
  if (!recording_.load()) return 0;
  UrlParts parts = split_url(record.url);
  auto summary = blank(record.method, record.url, std::move(parts.scheme), std::move(parts.host),
                       std::move(parts.path), FlowClient{"Imported", ClientKind::import, std::nullopt});
  summary.started = record.started;
  summary.graphql = graphql_operation(std::string_view(record.request.body).substr(0, limits_.body_bytes));
  summary.state = record.status ? FlowState::done : FlowState::failed;
  summary.duration_ms = record.duration_ms;
  summary.ttfb_ms = record.ttfb_ms;
  if (record.response) {
    summary.status = record.status.value_or(0);
    summary.content_type = content_type_of(record.response->headers);
  }
  return insert_with(std::move(summary), record.version, record.request.headers, [&](Flow& f) {
    set_body(f, Side::request, record.request.body);
    if (record.response) {
      f.response_headers = record.response->headers;
      set_body(f, Side::response, record.response->body);
    }
  });
}

void give_back_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

FlowStore::Bytes FlowStore::bytes() const {
  std::lock_guard lock(mutex_);
  return {inner_.kept, inner_.decoded};
}

bool FlowStore::consistent() const {
  std::lock_guard lock(mutex_);
  if (inner_.order.size() != inner_.flows.size()) return false;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t id : inner_.order) {
    if (!inner_.flows.contains(id) || !seen.insert(id).second) return false;
  }
  std::uint64_t kept = 0;
  std::uint64_t decoded = 0;
  std::size_t with_decoded = 0;
  for (const auto& [id, f] : inner_.flows) {
    if (f.summary.id != id || f.request_body.size() > limits_.body_bytes ||
        f.response_body.size() > limits_.body_bytes || f.messages.size() > limits_.messages ||
        f.messages_cut > f.messages.size()) {
      return false;
    }
    std::uint64_t stored = 0;
    for (const WsMessage& m : f.messages) stored += stored_bytes(m);
    if (stored != f.message_bytes) return false;
    kept += bytes_of(f);
    decoded += bytes_of(f.request_decoded) + bytes_of(f.response_decoded);
    if (f.request_decoded || f.response_decoded) {
      ++with_decoded;
      const auto listed = inner_.decoded_flows.find(f.arrival);
      if (listed == inner_.decoded_flows.end() || listed->second != id) return false;
    }
  }
  if (kept != inner_.kept || decoded != inner_.decoded || with_decoded != inner_.decoded_flows.size()) return false;
  // Decoded texts only in the room the flows leave.
  if (decoded != 0 && kept + decoded > limits_.bytes) return false;
  // Every marked flow listed, and the list's live entries exactly the marked flows.
  const std::unordered_set<std::uint32_t> listed(inner_.changed.begin(), inner_.changed.end());
  std::size_t marked = 0;
  for (const auto& [id, f] : inner_.flows) {
    if (!f.marked) continue;
    ++marked;
    if (!listed.contains(id)) return false;
  }
  return inner_.stale <= inner_.changed.size() && inner_.changed.size() - inner_.stale == marked;
}

}  // namespace tovran::proxy
