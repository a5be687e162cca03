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
  bool contains(std::string_view name) const;
  const std::vector<std::string>* values(std::string_view name) const;
  std::optional<std::string_view> first(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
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
