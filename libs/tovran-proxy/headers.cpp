#include "tovran-proxy/headers.hpp"

#include <algorithm>
#include <charconv>

#include "tovran-proxy/ascii.hpp"
#include "tovran-proxy/keyed_hash.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy::server {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII, space and tab only: the test for list-valued headers read by name.
bool plain_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class Visit>
void for_each_token(std::string_view value, Visit&& visit) {
  std::size_t at = 0;
  while (at <= value.size()) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    visit(trim_blanks(value.substr(at, comma - at)));
    at = comma + 1;
  }
}

constexpr std::string_view hop_by_hop[] = {"connection", "proxy-connection",    "keep-alive", "proxy-authenticate",
                                           "proxy-authorization", "te", "trailer", "transfer-encoding"};

}  // namespace

std::optional<std::string> HeaderMap::parse_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return ascii_lowered(name);
}

bool HeaderMap::valid_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

namespace {
std::size_t index_threshold = 16;

// Where a name's probe starts. The hash is keyed per process: with a fixed one, names picked for
// equal low bits fell into one run of slots and made each head of them cost its square.
std::size_t home(std::string_view name, std::size_t mask) { return keyed_hash(name) & mask; }
}  // namespace

void HeaderMap::index_past(std::size_t names) { index_threshold = names; }

std::size_t HeaderMap::find(std::string_view name) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].name == name) return i;
    }
    return absent;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = home(name, mask);; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return absent;
    if (entries_[slot - 1].name == name) return slot - 1;
  }
}

// Adds the newest entry to the index, building or doubling it first so it stays at most half full.
void HeaderMap::index_last() {
  if (slots_.empty() && entries_.size() <= index_threshold) return;
  if (slots_.size() < 2 * entries_.size()) {
    reindex();
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = home(entries_.back().name, mask);
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = static_cast<std::uint32_t>(entries_.size());
}

void HeaderMap::reindex() {
  if (entries_.size() <= index_threshold) {
    slots_.clear();
    return;
  }
  std::size_t size = 16;
  while (size < 2 * entries_.size()) size *= 2;
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t at = home(entries_[i].name, mask);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

void HeaderMap::append(std::string_view name, std::string_view value) {
  if (const std::size_t at = find(name); at != absent) {
    entries_[at].values.emplace_back(value);
    return;
  }
  // The value goes in once: a braced list would copy it a second time.
  if (entries_.empty()) entries_.reserve(8);
  Entry& added = entries_.emplace_back();
  added.name = name;
  added.values.emplace_back(value);
  index_last();
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (const std::size_t at = find(name); at != absent) {
    entries_[at].values.assign(1, std::string(value));
    return;
  }
  entries_.push_back({std::string(name), {std::string(value)}});
  index_last();
}

void HeaderMap::remove(std::string_view name) {
  const std::size_t at = find(name);
  if (at == absent) return;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  reindex();
}

bool HeaderMap::contains(std::string_view name) const { return find(name) != absent; }

const std::vector<std::string>* HeaderMap::values(std::string_view name) const {
  const std::size_t at = find(name);
  return at == absent ? nullptr : &entries_[at].values;
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  const auto* v = values(name);
  if (!v || v->empty()) return std::nullopt;
  return std::string_view(v->front());
}

HeaderMap header_map(const HeaderList& pairs) {
  HeaderMap map;
  for (const auto& [name, value] : pairs) {
    auto parsed = HeaderMap::parse_name(text::trim(name));
    const std::string_view v = text::trim(value);
    if (parsed && HeaderMap::valid_value(v)) map.append(*parsed, v);
  }
  return map;
}

HeaderList header_list(const HeaderMap& map) {
  HeaderList out;
  std::size_t count = 0;
  for (const auto& e : map.entries()) count += e.values.size();
  out.reserve(count);
  for (const auto& e : map.entries()) {
    for (const auto& v : e.values) out.emplace_back(e.name, text::lossy_utf8(v));
  }
  return out;
}

void apply_edits(HeaderMap& map, const std::vector<HeaderEdit>& edits) {
  for (const HeaderEdit& edit : edits) {
    auto name = HeaderMap::parse_name(text::trim(edit.name));
    if (!name) continue;
    if (!edit.value) {
      map.remove(*name);
    } else if (HeaderMap::valid_value(*edit.value)) {
      map.set(*name, *edit.value);
    }
  }
}

bool is_hop_by_hop(std::string_view name) {
  return std::any_of(std::begin(hop_by_hop), std::end(hop_by_hop),
                     [&](std::string_view h) { return equals_ignoring_ascii_case(h, name); });
}

void strip_hop_by_hop(HeaderMap& map, bool upgrade) {
  std::vector<std::string> listed;
  if (const auto* values = map.values("connection")) {
    for (const auto& v : *values) {
      if (!plain_ascii(v)) continue;
      for_each_token(v, [&](std::string_view piece) {
        auto name = HeaderMap::parse_name(piece);
        if (name && !(upgrade && *name == "upgrade")) listed.push_back(*name);
      });
    }
  }
  bool trailers = false;
  if (const auto* values = map.values("te")) {
    for (const auto& v : *values) {
      if (!plain_ascii(v)) continue;
      for_each_token(v, [&](std::string_view piece) { trailers |= equals_ignoring_ascii_case(piece, "trailers"); });
    }
  }
  // One pass for all of them: a connection header may list thousands of names.
  std::sort(listed.begin(), listed.end());
  map.remove_if([&](std::string_view name) {
    return is_hop_by_hop(name) || std::binary_search(listed.begin(), listed.end(), name);
  });
  if (trailers) map.append("te", "trailers");
  if (upgrade) {
    map.append("connection", "upgrade");
  } else {
    map.remove("upgrade");
  }
}

std::optional<std::uint64_t> content_length(const HeaderMap& map) {
  auto text = map.first("content-length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

bool holdable(const HeaderMap& map) {
  auto value = map.first("content-length");
  if (!value) return true;
  std::string_view v = *value;
  if (v.empty() || !plain_ascii(v) || v == "+" || v == "-") return true;
  if (v.front() == '+') v.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return true;
  return n <= (16u << 20);
}

bool is_upgrade(const HeaderMap& map) {
  if (!map.contains("upgrade")) return false;
  const auto* values = map.values("connection");
  if (!values) return false;
  bool found = false;
  for (const auto& v : *values) {
    if (!plain_ascii(v)) continue;
    for_each_token(v, [&](std::string_view piece) { found |= equals_ignoring_ascii_case(piece, "upgrade"); });
  }
  return found;
}

}  // namespace tovran::proxy::server
