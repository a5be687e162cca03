#include "tovran-proxy/proxy.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "tovran-proxy/hold.hpp"
#include "tovran-proxy/server.hpp"
#include "tovran-proxy/trust_roots.hpp"
#include "tovran-proxy/upstream.hpp"
#include "tovran-work/error.hpp"

namespace tovran::proxy::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The proxy's own runtime: two threads named "proxy", each running a context of its own, and a
// small pool for blocking work. A connection lives on one context, so its reads, writes and
// upstream connections never hand work from one thread to the other: that hand-over (a futex wake
// and an eventfd write for most completions) cost more than the proxying itself. Its threads own
// it, so dropping the proxy never waits for them.
struct Proxy::Runtime {
  struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  };
  std::array<Worker, 2> workers;
  asio::thread_pool blocking{2};

  std::vector<asio::any_io_executor> executors() {
    std::vector<asio::any_io_executor> out;
    for (Worker& w : workers) out.emplace_back(w.io.get_executor());
    return out;
  }
  bool stopped() const {
    return std::ranges::any_of(workers, [](const Worker& w) { return w.io.stopped(); });
  }
  // Lets the workers end once their tasks have: a runtime torn down under live coroutines
  // would destroy their frames twice.
  void stop() {
    for (Worker& w : workers) w.work.reset();
  }
};

namespace {

using Runtime = Proxy::Runtime;

// How long a runtime thread that has just done work keeps looking for more before it sleeps.
constexpr std::chrono::microseconds poll_window{100};

// Runs `io` until it stops. After a thread has done some work it keeps looking for more for a
// short while before it sleeps in the kernel: an upstream's answer and a client's next request
// mostly come within that window, and picking them up awake spares the wake-up of a sleeping
// thread, which on a virtual machine costs tens of microseconds, a large share of forwarding a
// small request. An idle proxy sleeps, and a thread that looks yields its core between looks to
// any other thread that wants it.
void poll_until_stopped(asio::io_context& io) {
  using clock = std::chrono::steady_clock;
  while (io.run_one() > 0) {
    auto until = clock::now() + poll_window;
    for (;;) {
      const std::size_t ran = io.poll();
      if (io.stopped()) return;
      const auto now = clock::now();
      if (ran > 0) {
        until = now + poll_window;
      } else if (now >= until) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  }
}

std::atomic<std::uint64_t> handler_failures{0};

// A completion handler that throws into the thread loses its own work only: the thread counts it
// and goes on running everything else (an io_context may run again right after a handler threw).
// Coroutines never get here: their errors go to whoever awaits them.
void run_polling(asio::io_context& io) {
  for (;;) {
    try {
      poll_until_stopped(io);
      return;
    } catch (...) {
      handler_failures.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// The OpenSSL work under way (`OpensslWork`), proxy threads included. Never destroyed: it is
// counted down while the process's exit handlers run.
struct OpensslUsers {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
  std::size_t calls = 0;  // of `count`, the starts and authorities (`OpensslWork`)
  bool refused = false;
};
OpensslUsers& openssl_users() {
  static OpensslUsers& users = *new OpensslUsers;
  return users;
}

// A proxy thread is counted however late: the start that makes it holds work of its own, which
// the process's end waits for.
void begin_openssl_work(bool call) {
  OpensslUsers& users = openssl_users();
  std::lock_guard lock(users.mutex);
  if (call && users.refused) throw Error("The process is ending");
  ++users.count;
  if (call) ++users.calls;
}

void end_openssl_work(bool call) {
  OpensslUsers& users = openssl_users();
  std::lock_guard lock(users.mutex);
  --users.count;
  if (call) --users.calls;
  // What the exit waits for: no calls, then nothing at all.
  if (users.count == 0 || (call && users.calls == 0)) users.ended.notify_all();
}

std::shared_ptr<Runtime> start_runtime() {
  auto runtime = std::make_shared<Runtime>();
  try {
    for (Runtime::Worker& worker : runtime->workers) {
      begin_openssl_work(false);
      try {
        std::thread([runtime, &io = worker.io]() mutable {
          pthread_setname_np(pthread_self(), "proxy");
          run_polling(io);
          // The last thread out frees the runtime, and with it the shared state's TLS contexts.
          runtime.reset();
          // Done with OpenSSL while it still stands: a stopped proxy's threads may end as the
          // process's exit handlers clean it up, and both would free this thread's state.
          OPENSSL_thread_stop();
          end_openssl_work(false);
        }).detach();
      } catch (...) {
        end_openssl_work(false);
        throw;
      }
    }
  } catch (const std::system_error& e) {
    runtime->stop();
    throw Error(std::string("starting the proxy's runtime: ") + e.what());
  }
  return runtime;
}

bool try_listen(tcp::acceptor& acceptor, std::uint16_t port, boost::system::error_code& ec) {
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

// The upstream client's configuration; `h2` offers HTTP/2 before HTTP/1.1.
TlsConfig client_tls(const std::vector<std::string>& extra_roots, bool h2) {
  TlsConfig config = share(SSL_CTX_new(TLS_client_method()));
  if (!config) throw Error(ssl_errors());
  X509_STORE* store = SSL_CTX_get_cert_store(config.get());
  add_platform_roots(store);
  for (const std::string& text : extra_roots) {
    BioPtr in = memory_bio(text);
    while (true) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* der = nullptr;
      long len = 0;
      if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) break;
      const bool certificate = std::string_view(name) == "CERTIFICATE";
      const unsigned char* p = der;
      X509Ptr cert(certificate ? d2i_X509(nullptr, &p, len) : nullptr);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(der);
      if (cert && X509_STORE_add_cert(store, cert.get()) != 1) throw Error("adding a trusted root: " + ssl_errors());
    }
    ERR_clear_error();
  }
  SSL_CTX* ctx = config.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    throw Error(ssl_errors());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char both[] = "\x02h2\x08http/1.1";
  static const unsigned char http1_only[] = "\x08http/1.1";
  if (h2) {
    SSL_CTX_set_alpn_protos(ctx, both, sizeof both - 1);
  } else {
    SSL_CTX_set_alpn_protos(ctx, http1_only, sizeof http1_only - 1);
  }
  return config;
}

// Stops a listener from any thread: the kernel refuses new connections at once, and its accept
// loop, woken by the error, sees the flag and ends on the runtime, closing the socket. Shut down
// before the flag is set: a loop woken by a connection in between would close the socket first,
// and the shutdown could reach whatever took its descriptor number next.
void close_listener(const Listener& listener) {
  ::shutdown(listener.acceptor->native_handle(), SHUT_RDWR);
  listener.stopped->store(true);
}

void spawn_accept(Listener& listener, std::shared_ptr<Shared> ref, std::optional<FlowClient> client) {
  asio::post(listener.executor, [acceptor = listener.acceptor, stopped = listener.stopped, ref = std::move(ref),
                                  client = std::move(client)] { accept(acceptor, stopped, ref, client); });
}

}  // namespace

std::uint64_t runtime_handler_failures() { return handler_failures.load(std::memory_order_relaxed); }

OpensslWork::OpensslWork() { begin_openssl_work(true); }
OpensslWork::~OpensslWork() { end_openssl_work(true); }

void refuse_openssl_work() {
  std::lock_guard lock(openssl_users().mutex);
  openssl_users().refused = true;
}

bool openssl_work_refused() {
  std::lock_guard lock(openssl_users().mutex);
  return openssl_users().refused;
}

bool wait_for_openssl_work(std::chrono::steady_clock::duration calls_bound,
                           std::chrono::steady_clock::duration threads_bound) {
  OpensslUsers& users = openssl_users();
  std::unique_lock lock(users.mutex);
  users.ended.wait_for(lock, calls_bound, [&] { return users.calls == 0; });
  return users.ended.wait_for(lock, threads_bound, [&] { return users.count == 0; });
}

tcp::acceptor bind(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (port == 0) {
    if (!try_listen(acceptor, 0, ec)) throw Error(ec.message());
    return acceptor;
  }
  const unsigned last = std::min<unsigned>(port + 19u, 65535u);
  for (unsigned p = port; p <= last; ++p) {
    if (try_listen(acceptor, static_cast<std::uint16_t>(p), ec)) return acceptor;
  }
  throw Error("No free port from " + std::to_string(port) + " to " + std::to_string(last) + ": " + ec.message());
}

std::unique_ptr<Proxy> Proxy::start(ProxyOptions options) {
  std::shared_ptr<Runtime> runtime = start_runtime();
  std::unique_ptr<Proxy> proxy(new Proxy());
  proxy->runtime_ = runtime;
  try {
    auto shared = std::make_shared<Shared>();
    shared->workers = runtime->executors();
    shared->blocking = runtime->blocking.get_executor();
    const asio::any_io_executor main_worker = shared->pick_worker();
    auto main = std::make_shared<tcp::acceptor>(bind(main_worker, options.port));
    boost::system::error_code ec;
    const std::uint16_t port = main->local_endpoint(ec).port();
    if (ec) throw Error(ec.message());

    shared->ca = options.ca;
    shared->store = options.store ? options.store : std::make_shared<FlowStore>();
    // An exit waits for a start under way: between its longer steps (each loads the trust roots,
    // each device opens a port) a start gives up once the process is ending.
    const auto give_up_at_exit = [] {
      if (openssl_work_refused()) throw Error("The process is ending");
    };
    shared->upstream =
        std::make_shared<Upstream>(client_tls(options.extra_roots, true), shared->sockets);
    give_up_at_exit();
    shared->websocket_tls = shared->upstream ? client_tls(options.extra_roots, false) : nullptr;
    give_up_at_exit();
    shared->rules = options.rules ? options.rules : std::make_shared<const RuleSet>();
    auto hosts = HostSet::make(options.decrypt);
    if (!hosts) throw Error(hosts.error());
    shared->hosts = std::make_shared<const HostSet>(std::move(*hosts));
    shared->port = port;
    shared->loopback_device = options.loopback_device;
    proxy->shared_ = shared;

    proxy->main_ = std::make_unique<Listener>(Listener{port, main, main_worker, std::make_shared<std::atomic<bool>>(false)});
    spawn_accept(*proxy->main_, shared, std::nullopt);
    for (const DevicePort& device : options.devices) {
      give_up_at_exit();
      proxy->listen(device);
    }
  } catch (...) {
    proxy.reset();  // closes what was opened and stops the runtime
    throw;
  }
  return proxy;
}

Proxy::~Proxy() {
  if (shared_) {
    stop_holds(*shared_);
    // Ports are free again when the drop returns, so a new proxy can take them at once.
    if (main_) close_listener(*main_);
    std::lock_guard lock(shared_->listeners_mutex);
    for (auto& [id, listener] : shared_->listeners) close_listener(listener);
    shared_->sockets->stop_all();
  }
  if (runtime_) {
    // The runtime frees the shared state with its tasks, on its own thread, so sockets never
    // outlive the runtime they belong to.
    asio::post(runtime_->workers[0].io, [shared = std::move(shared_)] {});
    runtime_->stop();
  }
}

std::pair<std::uint16_t, std::vector<std::pair<std::string, std::uint16_t>>> Proxy::bound() const {
  std::vector<std::pair<std::string, std::uint16_t>> devices;
  std::lock_guard lock(shared_->listeners_mutex);
  for (const auto& [id, listener] : shared_->listeners) devices.emplace_back(id, listener.port);
  return {shared_->port, std::move(devices)};
}

std::uint16_t Proxy::listen(const DevicePort& device) {
  {
    std::lock_guard lock(shared_->listeners_mutex);
    if (auto it = shared_->listeners.find(device.id); it != shared_->listeners.end()) return it->second.port;
  }
  if (!runtime_ || runtime_->stopped()) throw Error("The proxy has stopped");
  const asio::any_io_executor worker = shared_->pick_worker();
  std::shared_ptr<tcp::acceptor> acceptor;
  try {
    acceptor = std::make_shared<tcp::acceptor>(bind(worker, device.port));
  } catch (const Error&) {
    acceptor = std::make_shared<tcp::acceptor>(bind(worker, 0));
  }
  boost::system::error_code ec;
  const std::uint16_t port = acceptor->local_endpoint(ec).port();
  if (ec) throw Error(ec.message());
  Listener listener{port, acceptor, worker, std::make_shared<std::atomic<bool>>(false)};
  spawn_accept(listener, shared_, FlowClient{device.name, ClientKind::device, device.id});
  std::lock_guard lock(shared_->listeners_mutex);
  if (auto it = shared_->listeners.find(device.id); it != shared_->listeners.end()) {
    close_listener(it->second);
  }
  shared_->listeners[device.id] = std::move(listener);
  return port;
}

void Proxy::unlisten(const std::string& id) {
  std::lock_guard lock(shared_->listeners_mutex);
  auto it = shared_->listeners.find(id);
  if (it == shared_->listeners.end()) return;
  close_listener(it->second);
  shared_->listeners.erase(it);
}

std::expected<void, std::string> Proxy::set_rules(const std::vector<Rule>& rules) {
  auto compiled = RuleSet::compile(rules);
  if (!compiled) return std::unexpected(compiled.error());
  auto fresh = std::make_shared<const RuleSet>(std::move(*compiled));
  std::unique_lock lock(shared_->rules_mutex);
  shared_->rules = std::move(fresh);
  return {};
}

std::expected<void, std::string> Proxy::set_decrypt(const Decrypt& decrypt) {
  auto hosts = HostSet::make(decrypt);
  if (!hosts) return std::unexpected(hosts.error());
  auto fresh = std::make_shared<const HostSet>(std::move(*hosts));
  {
    std::unique_lock lock(shared_->hosts_mutex);
    shared_->hosts = std::move(fresh);
  }
  forget_refusals();
  return {};
}

void Proxy::forget_refusals() {
  std::lock_guard lock(shared_->refusals_mutex);
  shared_->refusals.clear();
}

}  // namespace tovran::proxy::server
