#pragma once

// The text an error shows in a flow or in an answer the proxy makes.

#include <exception>
#include <string>

#include <boost/system/system_error.hpp>

namespace tovran::proxy {

// A system error's message alone: Boost's own text of it ends with the place in Boost's sources
// it was raised at, which tells the user nothing.
inline std::string error_text(const std::exception& error) {
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) return system->code().message();
  return error.what();
}

}  // namespace tovran::proxy
