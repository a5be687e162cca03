#pragma once

// The proxy's header map and the header utilities every stage shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovran-proxy/flow.hpp"
#include "tovran-proxy/rule.hpp"

namespace tovran::proxy::server {

// Header names stored in lower case; all values of one name sit together, names in order of
// first appearance. Values are bytes: anything but control characters (tab allowed) and DEL.
//
// A head may carry tens of thousands of names, so past a handful a name is found through a hash
// index of positions rather than by a scan: a scan per field made a large head cost seconds. The
// index hashes with a key of the process's own (`keyed_hash`), so no choice of names clusters it.
class HeaderMap {
 public:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };

  // Lower-cased, or absent when `name` is not an HTTP token.
  static std::optional<std::string> parse_name(std::string_view name);
  static bool valid_value(std::string_view value);

  // These take names already parsed (lower case) and values already checked.
  void append(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Removes every entry `drop` picks in one pass: one `remove` per name costs a pass each.
  template <class Pick>
  void remove_if(Pick&& drop) {
    if (std::erase_if(entries_, [&](const Entry& e) { return drop(std::string_view(e.name)); }) > 0) reindex();
  }
  bool contains(std::string_view name) const;
  const std::vector<std::string>* values(std::string_view name) const;
  std::optional<std::string_view> first(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Maps of more names than this are indexed. Fuzz targets and tests lower it so that small
  // inputs reach the index; set it before any map is in use.
  static void index_past(std::size_t names);

 private:
  static constexpr std::size_t absent = static_cast<std::size_t>(-1);
  std::size_t find(std::string_view name) const;
  void index_last();
  void reindex();

  std::vector<Entry> entries_;
  // Open addressing over positions in `entries_`, each stored plus one (0 marks a free slot);
  // empty while the map is small enough to scan.
  std::vector<std::uint32_t> slots_;
};

HeaderMap header_map(const HeaderList& pairs);
HeaderList header_list(const HeaderMap& map);
void apply_edits(HeaderMap& map, const std::vector<HeaderEdit>& edits);
bool is_hop_by_hop(std::string_view name);
void strip_hop_by_hop(HeaderMap& map, bool upgrade);
// The message's "content-length" when it is exactly a decimal number; anything else is no length.
std::optional<std::uint64_t> content_length(const HeaderMap& map);
// Whether a body under these headers may be held at a breakpoint (declared at most 16 MiB).
bool holdable(const HeaderMap& map);
// An "upgrade" header and a "connection" value listing "upgrade".
bool is_upgrade(const HeaderMap& map);

}  // namespace tovran::proxy::server
