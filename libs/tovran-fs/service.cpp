#include "tovran-fs/service.hpp"

#include <cstring>

#include "tovran-work/error.hpp"

namespace tovran::fs::service {

namespace stdfs = std::filesystem;

std::string os_error(int number) {
  char buffer[256];
  const char* text = ::strerror_r(number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(number) + ")";
}

FileService& instance() {
  static FileService service;
  return service;
}

namespace {

bool same_components(const stdfs::path& a, const stdfs::path& b) { return normalise(a) == normalise(b); }

bool holds_nul(const stdfs::path& path) { return path.native().find('\0') != std::string::npos; }

// The kernel would end a root at its NUL, and the files of the folder named before it would be
// open to every call.
void refuse_nul_root(const stdfs::path& path) {
  if (holds_nul(path)) throw Error("A root path holds a NUL byte.", Status::invalid_arg);
}

}  // namespace

void FileService::set_roots(const std::vector<stdfs::path>& paths) {
  for (const auto& p : paths) refuse_nul_root(p);
  std::lock_guard lock(roots_mutex_);
  roots_.clear();
  for (const auto& p : paths) {
    auto c = service::canonical(p);
    bool present = false;
    for (const auto& r : roots_) present = present || same_components(r, c);
    if (!present) roots_.push_back(std::move(c));
  }
  root_texts_.assign(roots_.begin(), roots_.end());
}

void FileService::add_root(const stdfs::path& path) {
  refuse_nul_root(path);
  auto c = service::canonical(path);
  std::lock_guard lock(roots_mutex_);
  for (const auto& r : roots_)
    if (same_components(r, c)) return;
  root_texts_.push_back(c.native());
  roots_.push_back(std::move(c));
}

std::vector<stdfs::path> FileService::roots() const {
  std::lock_guard lock(roots_mutex_);
  return roots_;
}

bool FileService::is_allowed(const stdfs::path& path) const {
  return !holds_nul(path) && contains_real(service::canonical(path).native());
}

}  // namespace tovran::fs::service
