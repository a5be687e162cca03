#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovran::toolchain {

// One entry of a folder listing. Both flags describe the entry itself: a symbolic link is
// neither a folder nor a file, whatever it points to.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_file = false;

  bool operator==(const DirEntry&) const = default;
};

// The read-only view of one folder tree that a project provider gets. Relative paths that would
// leave the root read as absent.
class FileSystemProbe {
 public:
  virtual ~FileSystemProbe() = default;
  virtual const std::filesystem::path& root_path() const = 0;
  virtual bool exists(const std::filesystem::path& relative) const = 0;
  virtual bool is_directory(const std::filesystem::path& relative) const = 0;
  virtual std::optional<std::string> read_file(const std::filesystem::path& relative) const = 0;
  virtual std::vector<DirEntry> list(const std::filesystem::path& relative) const = 0;
  std::vector<DirEntry> list_root() const { return list("."); }
};

// The whole file as text when `path`, links followed, is a regular file of at most `max_bytes`
// bytes that is valid UTF-8; otherwise nothing. Opened without blocking and checked through the
// descriptor, so a FIFO, a device or a link to one swapped in reads as absent and never hangs;
// at most `max_bytes` + 1 bytes are ever read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// A folder's entries with their names as the kernel gives them (raw bytes), sorted by name;
// empty when the folder cannot be read. Entries whose type cannot be read are left out.
std::vector<DirEntry> read_folder(const std::filesystem::path& folder);

// Joins a relative path under the root without touching the disk; nothing when the path is
// absolute or climbs above the root. Links inside the root are not resolved.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root, const std::filesystem::path& relative);

// The probe over the real file system, with a listing cache shared by every provider that looks
// at the same folder during one detection.
class DiskProbe final : public FileSystemProbe {
 public:
  static constexpr std::uint64_t DETECTION_MAX_FILE_BYTES = 262144;

  DiskProbe(std::filesystem::path root, std::uint64_t max_file_bytes);

  const std::filesystem::path& root_path() const override { return root_; }
  bool exists(const std::filesystem::path& relative) const override;
  bool is_directory(const std::filesystem::path& relative) const override;
  std::optional<std::string> read_file(const std::filesystem::path& relative) const override;
  std::vector<DirEntry> list(const std::filesystem::path& relative) const override;

 private:
  std::filesystem::path root_;
  std::uint64_t max_file_bytes_;
  mutable std::mutex cache_lock_;  // "probe cache": held only to look up or store, never while reading
  mutable std::map<std::filesystem::path, std::vector<DirEntry>> cache_;
};

}  // namespace tovran::toolchain
