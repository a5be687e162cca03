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

// Hands a command to the input queue through the backlog, never waiting: commands play in the
// order given, save the pointer moves a long backlog lets go.
void submit(InputCommand command);
// Whether the queued commands hold the backlog's bound: the reader reads no more until they do
// not, so the pipe pushes back on the host.
bool backlogged();

// End of input: drops the commands that wait, cuts the one playing short after the message it is
// at, and releases every key, button and finger still pressed, each release waited for like any
// message. Returns once that is done (or has waited for longer than any release can).
void finish();

}  // namespace tovran::simulator::input
