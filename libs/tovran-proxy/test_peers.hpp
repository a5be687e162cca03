#pragma once

// Real peers for the engine's tests: a python upstream, curl and openssl, all on 127.0.0.1.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tovran-proxy/rule.hpp"

extern char** environ;

namespace tovran::proxy::test {

// A child whose standard output is read line by line; killed and reaped when dropped.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  pid_t pid() const { return pid_; }
  std::string line() {
    char buf[4096];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Runs a shell command line built by the test itself and gives its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::filesystem::path temp_dir() {
  char pattern[] = "/tmp/tovran-proxy-test-XXXXXX";
  return mkdtemp(pattern);
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An HTTP/1.1 keep-alive upstream from python's http.server: files from `dir`, "/echo" answers
// the request's headers as JSON lines, POST echoes its body. With a certificate and key, HTTPS.
inline constexpr const char* upstream_script = R"PY(
import sys, json, ssl, http.server
class H(http.server.SimpleHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        if self.path.startswith('/echo'):
            body = json.dumps([[k.lower(), v] for k, v in self.headers.items()]).encode()
            self.send_response(200)
            self.send_header('content-type', 'application/json')
            self.send_header('content-length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            super().do_GET()
    def do_POST(self):
        data = self.rfile.read(int(self.headers.get('content-length', 0)))
        self.send_response(200)
        self.send_header('content-length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), lambda *a, **k: H(*a, directory=sys.argv[1], **k))
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

struct Upstream {
  std::unique_ptr<Child> child;
  int port = 0;
  Upstream(const std::filesystem::path& dir, const std::string& cert = "", const std::string& key = "") {
    write_file(dir / "upstream.py", upstream_script);
    std::vector<std::string> argv{"python3", (dir / "upstream.py").string(), dir.string()};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    child = std::make_unique<Child>(argv);
    port = std::atoi(child->line().c_str());
  }
};

// A CONNECT forwarder for clients that speak no proxy protocol (nghttp, h2load): every
// connection to its port is tunnelled through the proxy to `target` ("host:port").
inline constexpr const char* forwarder_script = R"PY(
import socket, sys, threading
proxy_port, target = int(sys.argv[1]), sys.argv[2]
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(64)
print(srv.getsockname()[1], flush=True)
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass
def serve(c):
    u = socket.create_connection(('127.0.0.1', proxy_port))
    u.sendall(('CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n' % (target, target)).encode())
    head = b''
    while b'\r\n\r\n' not in head:
        d = u.recv(1)
        if not d:
            c.close()
            return
        head += d
    threading.Thread(target=pipe, args=(c, u), daemon=True).start()
    pipe(u, c)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

struct Forwarder {
  std::unique_ptr<Child> child;
  int port = 0;
  Forwarder(const std::filesystem::path& dir, int proxy_port, const std::string& target) {
    write_file(dir / "forwarder.py", forwarder_script);
    child = std::make_unique<Child>(
        std::vector<std::string>{"python3", (dir / "forwarder.py").string(), std::to_string(proxy_port), target});
    port = std::atoi(child->line().c_str());
  }
};

// Waits (generously) until `done` holds; gives whether it did.
template <class Done>
bool eventually(Done&& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// An enabled rule named after its id.
inline Rule rule(std::string id, std::string url, Action action) {
  Rule r;
  r.id = id;
  r.name = id;
  r.enabled = true;
  r.url = std::move(url);
  r.action = std::move(action);
  return r;
}

// Every flow seen so far, in its latest state, once `count` of them have settled; `seen` keeps
// what earlier calls pulled from the store.
template <class Store, class Seen>
auto settled(Store& store, Seen& seen, std::size_t count) {
  eventually([&] {
    for (auto& s : store.next_batch(std::chrono::milliseconds(50))) seen[s.id] = s;
    std::size_t done = 0;
    for (auto& [id, s] : seen) done += s.state != decltype(s.state)::pending;
    return done >= count;
  });
  std::vector<typename Seen::mapped_type> out;
  for (auto& [id, s] : seen) out.push_back(s);
  return out;
}

}  // namespace tovran::proxy::test
