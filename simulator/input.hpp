#pragma once

#include "commands.hpp"
#include "sim_kit.hpp"

namespace tovran::simulator::input {

// What delivering input needs from the simulator frameworks; set once at start-up. With no client
// (or a message function missing) input commands do nothing.
struct Target {
  void* hid = nullptr;
  kit::HidSend send = nullptr;
  kit::MouseMessage mouse = nullptr;
  kit::ButtonMessage button = nullptr;
  kit::KeyMessage key = nullptr;
};
void set_target(const Target& target);

// Runs on the input queue: the command's messages one by one, each waited for (at most 1 s).
void handle(const InputCommand& command);

// Hands a command to the input queue through the bounded backlog: commands play in the order
// given, save those a full backlog lets go.
void submit(InputCommand command);

}  // namespace tovran::simulator::input
