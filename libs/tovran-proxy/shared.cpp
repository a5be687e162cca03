#include "tovran-proxy/shared.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <re2/re2.h>

#include "tovran-proxy/ascii.hpp"
#include "tovran-proxy/target.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy::server {

std::expected<HostSet, std::string> HostSet::make(const Decrypt& decrypt) {
  HostSet set;
  set.all = decrypt.all;
  for (const std::string& entry : decrypt.hosts) {
    const std::string_view trimmed = text::trim(entry);
    if (trimmed.empty()) continue;
    std::string joined;
    std::size_t at = 0;
    while (true) {
      const std::size_t star = trimmed.find('*', at);
      joined += RE2::QuoteMeta(trimmed.substr(at, star == std::string_view::npos ? std::string_view::npos : star - at));
      if (star == std::string_view::npos) break;
      joined += ".*";
      at = star + 1;
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(false);
    options.set_dot_nl(true);
    auto pattern = std::make_shared<const RE2>("^" + joined + "$", options);
    if (!pattern->ok()) return std::unexpected(pattern->error());
    set.patterns.push_back(std::move(pattern));
  }
  return set;
}

bool HostSet::matches(std::string_view host) const {
  for (const auto& p : patterns) {
    if (RE2::FullMatch(host, *p)) return true;
  }
  return false;
}

std::string Peer::key() const {
  if (!client) return "";
  const std::string& s = client->id ? *client->id : client->name;
  if (client->kind == ClientKind::simulator || client->kind == ClientKind::mac) return s + "/" + client->name;
  return s;
}

boost::asio::any_io_executor strand_beside(const boost::asio::any_io_executor& executor) {
  // The proxy's executors are its workers' contexts, or strands over them.
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
  return boost::asio::make_strand(io.get_executor());
}

const boost::asio::execution_context* context_of(const boost::asio::any_io_executor& executor) {
  return &boost::asio::query(executor, boost::asio::execution::context);
}

boost::asio::any_io_executor Shared::pick_worker() {
  return workers[next_worker.fetch_add(1, std::memory_order_relaxed) % workers.size()];
}

std::shared_ptr<const RuleSet> Shared::current_rules() {
  std::shared_lock lock(rules_mutex);
  return rules;
}

bool Shared::decrypts(std::string_view host, const Peer& peer) {
  if (is_own_host(host) || peer.unrecorded) return false;
  {
    std::lock_guard lock(refusals_mutex);
    if (refusals.contains({peer.key(), ascii_lowered(host)})) return false;
  }
  std::shared_ptr<const HostSet> set;
  {
    std::shared_lock lock(hosts_mutex);
    set = hosts;
  }
  return set->matches(host) || set->all;
}

void Shared::refuse(const Peer& peer, std::string_view host) {
  std::lock_guard lock(refusals_mutex);
  refusals.insert({peer.key(), ascii_lowered(host)});
}

}  // namespace tovran::proxy::server
