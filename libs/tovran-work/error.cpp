#include "tovran-work/error.hpp"

#include <array>

namespace tovran {

const char* status_name(int status) {
  static constexpr std::array<const char*, 23> names = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  if (status < 0 || status >= static_cast<int>(names.size())) return "Unknown";
  return names[static_cast<std::size_t>(status)];
}

}  // namespace tovran
