#pragma once

#include <stdexcept>
#include <string>

namespace tovran {

// The failure statuses a JS caller can see, numbered like Node-API's own status list so the
// binding layer can pass them through unchanged.
enum class Status : int {
  ok = 0,
  invalid_arg,
  object_expected,
  string_expected,
  name_expected,
  function_expected,
  number_expected,
  boolean_expected,
  array_expected,
  generic_failure,
  pending_exception,
  cancelled,
  escape_called_twice,
  handle_scope_mismatch,
  callback_scope_mismatch,
  queue_full,
  closing,
  bigint_expected,
  date_expected,
  arraybuffer_expected,
  detachable_arraybuffer_expected,
  would_deadlock,
  no_external_buffers_allowed,
};

// The name JS sees in an Error's `code`; "Unknown" for any status past the known list.
const char* status_name(int status);
inline const char* status_name(Status status) { return status_name(static_cast<int>(status)); }

// An unexpected failure of an operation. Expected failures travel inside results instead.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, Status status = Status::generic_failure)
      : std::runtime_error(message), status_(static_cast<int>(status)) {}
  Error(int raw_status, const std::string& message) : std::runtime_error(message), status_(raw_status) {}

  int status() const { return status_; }
  const char* code() const { return status_name(status_); }

 private:
  int status_;
};

}  // namespace tovran
