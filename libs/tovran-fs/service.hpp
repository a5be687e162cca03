#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "tovran-fs/language.hpp"
#include "tovran-fs/media.hpp"
#include "tovran-fs/opened.hpp"
#include "tovran-fs/paths.hpp"

namespace tovran::fs::service {

// Success, or the message the host shows unchanged.
using Outcome = std::expected<void, std::string>;

struct ReadText {
  std::string content;
  std::string language;
};
struct ReadMedia {
  language::MediaKind kind;
  std::string mime;
  MediaInfo info;  // from the file that was opened and checked
};
struct ReadFailed {
  std::string message;
};
using ReadOutcome = std::variant<ReadText, ReadMedia, ReadFailed>;

struct Entry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool hidden = false;
};

// A folder's entries in the order the file tree shows them, held compactly: every name in one
// buffer, so a listing of 100,000 entries is two allocations, not 200,000.
struct Listing {
  struct Item {
    std::uint32_t at = 0;  // the name's place in `names`
    std::uint32_t size = 0;
    bool is_dir = false;
    bool hidden = false;
  };
  std::string prefix;  // the folder as passed, followed by "/" where a name needs one
  std::string names;
  std::vector<Item> items;

  std::string_view name(const Item& item) const { return std::string_view(names).substr(item.at, item.size); }
};

struct Stamp {
  std::string path;
  bool exists = false;
  std::uint64_t len = 0;
  std::optional<double> modified;  // whole milliseconds since 1970
};

struct PasteOutcome {
  std::vector<std::filesystem::path> created;
  std::optional<std::string> error;
};

// Larger files are refused as text; a file of exactly this size is read.
inline constexpr std::uint64_t TEXT_LIMIT = 8 * 1024 * 1024;
// A NUL byte this early marks a file as binary.
inline constexpr std::size_t NUL_WINDOW = 8000;

// Every save takes the next ticket; saves of one path write in ticket order.
inline std::atomic<std::uint64_t> WRITE_TICKET{0};

// Workspace file access, confined to the roots of the open workspace. Containment is judged on
// what the kernel opened (links resolved), and the operations act through those descriptors, so
// neither a link nor ".." nor a folder swapped while a call runs can lead it outside the roots.
class FileService {
 public:
  void set_roots(const std::vector<std::filesystem::path>& paths);
  void add_root(const std::filesystem::path& path);
  bool is_allowed(const std::filesystem::path& path) const;
  std::vector<std::filesystem::path> roots() const;

  ReadOutcome read(const std::filesystem::path& path, bool as_text) const;
  Listing listing(const std::filesystem::path& folder) const;
  // The same as separate entries.
  std::vector<Entry> list(const std::filesystem::path& folder) const;
  std::vector<Stamp> stamps(std::vector<std::string> paths) const;

  std::uint64_t begin_write(const std::filesystem::path& path);
  Outcome save_queued(const std::filesystem::path& path, const std::string& text, std::uint64_t ticket);
  Outcome create_file(const std::filesystem::path& path);
  Outcome create_directory(const std::filesystem::path& path);
  Outcome rename(const std::filesystem::path& from, const std::filesystem::path& to);
  PasteOutcome paste(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& target,
                     bool move);

 private:
  struct WriteSlot {
    std::shared_ptr<std::mutex> gate = std::make_shared<std::mutex>();
    std::uint64_t latest = 0;
  };

  // Opens `path` as the kernel does (links followed) and gives the descriptor only when what it
  // reached lies inside a root; the error number, or OUTSIDE_ROOTS.
  std::expected<Fd, int> open_inside(const Lexical& path, int flags) const;
  // The folder at `path`, held open, when `path` joined with `rest` lies inside a root.
  std::expected<Fd, int> folder_for(std::string_view path, std::string_view rest, bool make) const;
  // The entry's folder held open, checked so that the entry lies inside a root; with
  // `make_parents`, missing folders on the way are made.
  std::expected<Place, int> place_of(const Lexical& path, bool make_parents) const;
  // The same, following the entry while it is a symbolic link: saves write through links.
  std::expected<Place, int> place_through_links(const Lexical& path) const;
  // Whether a real (canonical) location lies inside a root.
  bool contains_real(std::string_view real) const;
  // Whether what the descriptor reaches, joined with `rest`, lies inside a root.
  bool holds(int fd, std::string_view rest) const;

  mutable std::mutex roots_mutex_;
  std::vector<std::filesystem::path> roots_;
  std::vector<std::string> root_texts_;  // the same, as bytes

  std::mutex writes_mutex_;
  std::map<std::filesystem::path, WriteSlot> writes_;
};

// The process-wide service of the JS functions, made at first use.
FileService& instance();

// Copies a file, a folder with everything below it, or a symbolic link (as a link). Never
// replaces or merges into something at `to`; devices, pipes and sockets are refused.
Outcome copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames by name between two folders held open, without replacing anything at `to`; gives 0 or
// the error number.
int rename_no_replace(int from_folder, const std::string& from, int to_folder, const std::string& to);

// Whether anything (a dangling link too) stands at `name` in the folder.
bool exists_at(int folder, const std::string& name);

// The free name for a pasted `name` in `folder`: the name itself, then "{stem} copy{ext}", then
// "{stem} copy {n}{ext}" for n from 2 to 500, then a process-wide fresh number.
std::string paste_name(const std::filesystem::path& folder, const std::string& name);
std::string paste_name(int folder, const std::string& name);

// The system error text "{description} (os error {number})".
std::string os_error(int number);

}  // namespace tovran::fs::service
