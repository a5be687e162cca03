// The host's rule list as any JSON text: reading gives rules or one error text and never throws
// past it, compiling accepts or names the refused rule, and planning any request against the
// compiled rules names only rules that are on and in their order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tovran-proxy/rule.hpp"
#include "tovran-proxy/rule_set.hpp"

using namespace tovran::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first line is the request ("METHOD URL"), the rest the rule list.
  const std::size_t nl = bytes.find('\n');
  const std::string_view request = bytes.substr(0, nl);
  const std::string_view list = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
  const std::size_t space = request.find(' ');
  const std::string_view method = request.substr(0, space);
  const std::string_view url = space == std::string_view::npos ? std::string_view() : request.substr(space + 1);

  const auto json = nlohmann::ordered_json::parse(list, nullptr, false);
  if (json.is_discarded()) return 0;
  const auto rules = read_rules(json);
  if (!rules) {
    if (rules.error().empty()) std::abort();
    return 0;
  }
  const auto set = RuleSet::compile(*rules);
  if (!set) {
    if (set.error().empty()) std::abort();
    return 0;
  }
  const Plan plan = set->plan(method, url);
  std::size_t next = 0;
  for (const auto& name : plan.rules) {
    while (next < rules->size() && !((*rules)[next].enabled && (*rules)[next].name == name)) ++next;
    if (next == rules->size()) std::abort();
    ++next;
  }
  return 0;
}
