#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovran-proxy/flow.hpp"
#include "tovran-work/cancel.hpp"

namespace tovran::proxy {

// How much the store keeps before it evicts its oldest flows.
struct FlowLimits {
  std::size_t flows = 3000;
  std::uint64_t bytes = 256u << 20;  // what kept bodies and message texts hold; a lone flow cuts its oldest messages to it
  std::size_t body_bytes = 4u << 20;  // per side of one flow; bytes past it are counted, not kept
  std::size_t messages = 5000;        // WebSocket messages per flow; later ones are counted, not kept
};

// A breakpoint hold: the side held and the id of the rule that holds it.
struct Hold {
  Side side = Side::request;
  std::string rule;
};

// Every captured exchange, bounded in count and bytes. The proxy writes each step of an exchange
// from its threads; the host takes batches of changed flows, searches and reads details.
//
// Id 0 names no flow: `insert` and `import` return it while recording is off, and every operation
// ignores it, so an exchange that was never recorded can go on calling the store.
// The lock is a leaf: no other lock is taken and no outside code runs while it is held.
//
// What a search or a detail decodes of a compressed body is kept with its flow, so the next look
// at it decodes nothing, but only in the room the flows leave under the byte cap: it counts in
// the store's bytes, it is kept only while the flows' own bytes and the texts already kept leave
// room for it, and whenever the flows need that room the texts go first (the oldest flow's
// first), so no flow is ever evicted for them. A text goes with its flow, and with any change of
// the body or head it was decoded from.
class FlowStore {
 public:
  // `last_id` is the id after which numbering goes on.
  explicit FlowStore(FlowLimits limits = {}, std::uint32_t last_id = 0);

  // A fresh list row, not yet stored.
  static FlowSummary blank(std::string method, std::string url, std::string scheme, std::string host,
                           std::string path, std::optional<FlowClient> client);

  std::uint32_t insert(FlowSummary summary, std::string version, HeaderList headers);
  std::uint32_t tunnel(std::string_view host, std::uint16_t port, std::optional<FlowClient> client);
  void ruled(std::uint32_t id, std::vector<std::string> names, bool mocked);
  void sent(std::uint32_t id, HeaderList headers);
  void remote(std::uint32_t id, std::string url);
  void pause(std::uint32_t id, std::optional<Hold> hold);
  void rewrite_request(std::uint32_t id, std::string_view method, std::string_view url, const Message& edited);
  void rewrite_response(std::uint32_t id, std::uint16_t status, const Message& edited);
  void respond(std::uint32_t id, std::uint16_t status, HeaderList headers);
  // `total` is the side's whole length when it is known: the kept bytes are sized to it (within the
  // per-side cap) once, at the first chunk, instead of growing by doubling. `last` ends the side
  // with its last chunk, as `request_done` or `finish` would, in the same step.
  void append(std::uint32_t id, Side side, std::string_view chunk, std::optional<std::uint64_t> total = std::nullopt,
              bool last = false);
  void request_done(std::uint32_t id);
  void finish(std::uint32_t id);
  void fail(std::uint32_t id, std::string message);
  void distrust(std::uint32_t id, std::string message);
  void tunnel_closed(std::uint32_t id, std::uint64_t from_client, std::uint64_t from_server,
                     std::optional<std::string> error);
  void message(std::uint32_t id, bool outgoing, WsKind kind, std::string_view data, std::uint64_t size);

  std::optional<FlowSummary> summary(std::uint32_t id) const;
  std::optional<RecordedRequest> request_of(std::uint32_t id) const;
  // Decodes a compressed body outside the lock, unless what it decodes to is kept; keeps it when
  // there is room.
  std::optional<FlowDetail> detail(std::uint32_t id);

  // Summaries of the flows changed since the last batch, in id order; waits up to `wait` for a
  // change when there is none yet. A change within `batch_gap` of the last batch waits for the gap
  // to pass (never past `wait`), so busy traffic reaches the host in batches instead of a
  // wake-up of the host for each step of each exchange. The gap is a frame of a 60 Hz screen:
  // no later than a list can show it, and long enough that most exchanges start and end within
  // one batch and cost the host one row, not one per batch they straddle.
  std::vector<FlowSummary> next_batch(std::chrono::milliseconds wait);
  static constexpr std::chrono::microseconds batch_gap{16000};
  // The same without waiting, for a host that waits without a thread: nothing while no flow is
  // marked, or while the marks follow the last batch within the gap (`due` then says when they
  // may go); `now_anyway` hands them over regardless of the gap.
  std::optional<std::vector<FlowSummary>> take_batch(std::chrono::steady_clock::time_point& due, bool now_anyway);
  // Runs `signal` once, as soon as a flow is marked changed (at once when one is).
  void when_changed(std::move_only_function<void()> signal);

  // Ids of the flows whose URL, decoded bodies or WebSocket texts contain the query, oldest first.
  // Once `cancel` is set it stops at the next flow, with the ids found so far. Decodes as `detail`.
  std::vector<std::uint32_t> search(std::string_view query, const Cancel& cancel = Cancel());

  void remove(std::span<const std::uint32_t> ids);
  void clear();
  // Frees the emptied bodies kept for reuse: nothing will fill them while the proxy is stopped.
  void drop_spares();
  void set_recording(bool on);
  std::uint32_t import(const ImportedFlow& record);

  // What the flows hold (their bodies' allocations, message texts and Base64 as stored) and what
  // the decoded texts kept beside them hold, as the store counts them against its byte cap.
  struct Bytes {
    std::uint64_t flows = 0;
    std::uint64_t decoded = 0;
  };
  Bytes bytes() const;

  // Whether the bookkeeping agrees with the flows held: the same ids in order and map, the byte
  // counts equal to what the flows and their decoded texts hold, the decoded texts listed by the
  // flows that hold them and only in the room the flows leave, changes naming stored flows only.
  bool consistent() const;

 private:
  struct Inner {
    std::deque<std::uint32_t> order;
    std::unordered_map<std::uint32_t, Flow> flows;
    // Ids of the flows marked changed, in marking order; an id whose flow went since it was
    // marked stays until the next batch or compaction (`stale` counts those), so marking a flow
    // is a flag and a push, not a node of a tree for each exchange.
    std::vector<std::uint32_t> changed;
    std::size_t stale = 0;
    bool any_changed() const { return changed.size() > stale; }
    std::uint64_t kept = 0;
    std::uint64_t decoded = 0;  // what the kept decoded texts hold
    // The flows holding a decoded text by arrival, oldest first: the order their texts are given up.
    std::map<std::uint64_t, std::uint32_t> decoded_flows;
    std::uint64_t arrivals = 0;
    std::uint32_t next_id = 0;
    std::chrono::steady_clock::time_point last_batch;  // when the last batch was taken
    std::vector<std::string> spare_bodies;  // emptied large bodies of dropped flows, for reuse
    // Flows dropped under the lock and freed after it: a flow holds a dozen allocations, often
    // from the other engine thread's arena, and freeing them under the lock kept that thread
    // waiting on it.
    std::vector<std::unordered_map<std::uint32_t, Flow>::node_type> dropped;
    std::vector<DecodedBody> dropped_texts;  // the same for decoded texts given up
  };
  struct Dropped {
    std::vector<std::unordered_map<std::uint32_t, Flow>::node_type> flows;
    std::vector<DecodedBody> texts;
  };
  static constexpr std::size_t spare_bodies_kept = 4;

  // Runs `change` on the stored flow under the lock and marks it changed. Waiters wait only while
  // nothing is marked, so only the change that marks the first flow wakes them: a wake-up for
  // each step of each exchange cost the engine a system call per step.
  template <class Change>
  void update(std::uint32_t id, Change&& change);
  // Adds a flow, with `fill` run on it before anything can see it: a flow built in several steps
  // showed a reader each step.
  template <class Fill>
  std::uint32_t insert_with(FlowSummary summary, std::string version, HeaderList headers, Fill&& fill);

  // The store's lock for the engine's steps: it spins a few microseconds before it sleeps, since
  // every step holds it for less than that, and a sleep and a wake-up cost the engine two system
  // calls and tens of microseconds each time its two threads met here.
  std::unique_lock<std::mutex> locked() const;
  // Takes the flows and texts dropped meanwhile out of the store, to be freed once the lock is let go.
  Dropped take_dropped();  // lock held

  std::vector<FlowSummary> take_changed();  // lock held
  // Marks the flow changed; true when it is the first marked since the last batch. Lock held.
  bool mark(Flow& flow);
  void wake_waiters();                      // lock not held
  std::uint32_t take_id();            // lock held
  void set_body(Flow& flow, Side side, std::string_view body);  // lock held
  void append_locked(Flow& flow, Side side, std::string_view chunk, std::optional<std::uint64_t> total);
  void settle(Flow& flow, Side side);  // lock held; the side ended: its slack goes
  void end_side(Flow& flow, Side side);  // lock held; what `request_done` and `finish` record
  void cut_messages(Flow& flow);      // lock held
  void evict();                       // lock held
  // The side's body or head changed: its decoded text goes, and no decode of it made before is kept.
  void changed(Flow& flow, Side side);  // lock held
  void forget_decoded(Flow& flow, Side side);  // lock held
  // Gives up decoded texts, the oldest flow's first, until the flows and the texts fit the cap.
  void give_up_decoded();  // lock held
  // Keeps `decoded` with the flow's side when the flow is still at `edition` and the room allows.
  void keep_decoded(std::uint32_t id, std::uint32_t edition, Side side, const DecodedBody& decoded);  // lock not held
  BodyView shown(const Flow& flow, Side side, const HeaderList& headers);  // lock not held
  void drop(std::uint32_t id);        // lock held
  void keep_spare(std::string& body);  // lock held
  bool reuse_spare(std::string& body, std::size_t wanted);  // lock held

  FlowLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::move_only_function<void()> on_changed_;  // guarded by mutex_
  Inner inner_;
  std::atomic<bool> recording_{true};
};

// Hands the pages of freed memory back to the system. Freed blocks stay resident in the allocator's
// arenas otherwise, so a cleared store kept the host's resident size at its peak.
void give_back_freed_memory();

}  // namespace tovran::proxy
