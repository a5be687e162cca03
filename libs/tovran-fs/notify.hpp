#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovran::fs::notify {

// Changes somewhere below a watched folder, each path named once. `lost` means changes went
// unseen (the kernel queue overflowed, a new folder could not be watched): the whole tree may
// differ from what the paths say.
struct Event {
  std::vector<std::filesystem::path> paths;
  bool lost = false;
};
// A failure of the notifier after it started, such as running out of watches for a new folder;
// it comes together with an event that marks changes as lost.
struct Failure {
  std::string description;
};
using Notification = std::variant<Event, Failure>;

// Receives every notification on the notifier's own thread; must not block.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void handle(Notification notification) = 0;
};

// Whether a recursive watch goes into a folder found below it; empty means every folder.
using Descend = std::function<bool(const std::filesystem::path& folder)>;

class Notifier {
 public:
  // Stops the notifier's thread, then releases the handler.
  virtual ~Notifier() = default;
  // Watches a folder, and with `recursive` everything below it that `descend` accepts, also
  // folders created or moved in later; a recursive folder that is removed is reported, and
  // watched again when it comes back. Gives the failure's description, " about " and the path,
  // or nothing.
  virtual std::optional<std::string> watch(const std::filesystem::path& folder, bool recursive,
                                           Descend descend = {}) = 0;
};

using Made = std::expected<std::unique_ptr<Notifier>, std::string>;
using MakeNotifier = std::function<Made(std::unique_ptr<Handler>)>;

// The platform's notifier.
Made make_notifier(std::unique_ptr<Handler> handler);

}  // namespace tovran::fs::notify
