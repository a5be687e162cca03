#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tovran::proc {

// Starts a thread, or says why the system gave none ("Resource temporarily unavailable (os error
// 11)" under a process limit). Only the call that needed the thread fails: the host goes on.
template <class F>
std::expected<std::thread, std::string> try_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
  }
}

inline std::string no_thread(const std::string& why) { return "A thread could not be started: " + why; }

}  // namespace tovran::proc
