#include "records.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "caught.hpp"
#include "input.hpp"

namespace tovran::simulator {
namespace {

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) host_gone();
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Queues& queues() {
  // Never destroyed: the process ends with _exit while the queues' threads still run.
  static Queues* q = new Queues;
  return *q;
}

std::string record(char type, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(type);
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

void emit(char type, std::string_view payload) {
  std::string bytes = record(type, payload);
  queues().writes.sync([&] { write_all(bytes); });
}

void host_gone() {
  // A host that leaves closes the output too, and a record may fail before the reader sees the
  // input's end: either way nothing the device was sent may stay pressed.
  caught(&input::finish);
  ::_exit(0);
}

void fail(std::string_view message) {
  std::string bytes = record('E', message);
  queues().writes.sync([&] {
    write_all(bytes);
    ::_exit(1);
  });
  ::_exit(1);  // not reached: the task above ends the process
}

}  // namespace tovran::simulator
