// tovran-simulator: streams one simulator or cabled iPhone screen as records on standard output
// and takes commands as JSON lines on standard input.

#include <csignal>
#include <cstdlib>
#include <string>

#include "iphone.hpp"
#include "pipeline.hpp"
#include "records.hpp"
#include "screen.hpp"

int main(int argc, char** argv) {
  using namespace tovran::simulator;
  std::signal(SIGPIPE, SIG_IGN);
  queues().encoding.async([] { Pipeline::warm_up(); });
  // Below this folder lie the fixed system paths of the simulator frameworks and the iPhone
  // stand-in; empty on a real system.
  const char* root = std::getenv("TOVRAN_SIMULATOR_SYSROOT");
  const std::string sysroot = root ? root : "";
  if (argc == 4 && std::string(argv[1]) == "--iphone") iphone::run(argv[2], argv[3], sysroot);
  if (argc >= 3) screen::run(argv[1], argv[2], sysroot);
  fail("Usage: tovran-simulator <udid> <developer dir>");
}
