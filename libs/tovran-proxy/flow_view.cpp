#include "tovran-proxy/flow_view.hpp"

#include "tovran-proxy/ascii.hpp"
#include "tovran-proxy/body_decode.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy {
namespace {

using nlohmann::json;

// Collects the top-level `query` and `operationName` members without building the document, so
// a large or deeply nested body costs no memory beyond the two texts.
class GraphqlMembers final : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> query, operation;

  bool null() override { return member(nullptr); }
  bool boolean(bool) override { return member(nullptr); }
  bool number_integer(number_integer_t) override { return member(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return member(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return member(nullptr); }
  bool string(string_t& s) override { return member(&s); }
  bool binary(binary_t&) override { return member(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A member given twice counts with its last value, as a parsed document would keep it.
  bool member(const std::string* s) {
    if (depth_ != 1) return true;
    if (key_ == "query") query = s ? std::optional(*s) : std::nullopt;
    if (key_ == "operationName") operation = s ? std::optional(*s) : std::nullopt;
    return true;
  }
  bool open() {
    member(nullptr);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<std::string> name_in_query(std::string_view query) {
  query = text::trim_start(query);
  bool keyword = false;
  for (std::string_view word : {"query", "mutation", "subscription"}) {
    if (query.starts_with(word)) {
      query.remove_prefix(word.size());
      keyword = true;
      break;
    }
  }
  if (!keyword) return std::nullopt;
  query = text::trim_start(query);
  std::size_t n = 0;
  while (n < query.size() && is_name_char(query[n])) ++n;
  if (n == 0 || (query[0] >= '0' && query[0] <= '9')) return std::nullopt;
  return std::string(query.substr(0, n));
}

}  // namespace

BodyView view(const HeaderList& headers, std::string_view kept, std::uint64_t seen) {
  // A cut body's encoded stream is incomplete, so it is shown as kept.
  if (seen > kept.size()) return view(headers, kept, seen, std::nullopt);
  return view(headers, kept, seen, decode_bounded(find_header(headers, "content-encoding"), kept));
}

BodyView view(const HeaderList& headers, std::string_view kept, std::uint64_t seen,
              const std::optional<Decoded>& decoded_bytes) {
  bool cut = seen > kept.size();
  // Only a whole stream is shown decoded: a body cut by the store, or one that ends inside its
  // stream, shows as kept.
  const Decoded* decoded = !cut && decoded_bytes && !decoded_bytes->unfinished ? &*decoded_bytes : nullptr;
  std::string_view shown = decoded ? std::string_view(decoded->bytes) : kept;
  if (decoded && decoded->cut) {
    // Shown only as far as the kept bytes bound it: said, and cut where a character ends.
    cut = true;
    if (const std::size_t whole = text::valid_prefix(shown); shown.size() - whole < 4) shown = shown.substr(0, whole);
  }

  BodyView out;
  out.headers = headers;
  if (text::is_valid_utf8(shown)) {
    out.text = std::string(shown);
  } else {
    out.base64 = base64_encode(shown);
  }
  out.size = static_cast<double>(seen);
  out.truncated = cut;
  return out;
}

UrlParts split_url(std::string_view url) {
  UrlParts out;
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    out.scheme = ascii_lowered(url.substr(0, sep));
    rest = url.substr(sep + 3);
  } else {
    out.scheme = "http";
  }
  std::string_view authority = rest;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    out.path = rest.substr(slash);
  } else if (const auto question = rest.find('?'); question != std::string_view::npos) {
    authority = rest.substr(0, question);
    out.path = rest.substr(question);
  } else {
    out.path = "/";
  }
  if (authority.starts_with('[')) {
    authority.remove_prefix(1);
    out.host = authority.substr(0, authority.find(']'));
  } else {
    out.host = authority.substr(0, authority.find(':'));
  }
  return out;
}

std::optional<std::string> graphql_operation(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && is_json_space(body[start])) ++start;
  if (start == body.size() || body[start] != '{') return std::nullopt;

  GraphqlMembers members;
  if (!json::sax_parse(body.begin() + static_cast<std::ptrdiff_t>(start), body.end(), &members)) return std::nullopt;
  if (!members.query) return std::nullopt;
  if (members.operation && !members.operation->empty()) return members.operation;
  return name_in_query(*members.query);
}

}  // namespace tovran::proxy
