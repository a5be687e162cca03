#include "tovran-fs/service.hpp"

#include <cstring>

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

}  // namespace

void FileService::set_roots(const std::vector<stdfs::path>& paths) {
  std::lock_guard lock(roots_mutex_);
  roots_.clear();
  for (const auto& p : paths) {
    auto c = service::canonical(p);
    bool present = false;
    for (const auto& r : roots_) present = present || same_components(r, c);
    if (!present) roots_.push_back(std::move(c));
  }
}

void FileService::add_root(const stdfs::path& path) {
  auto c = service::canonical(path);
  std::lock_guard lock(roots_mutex_);
  for (const auto& r : roots_)
    if (same_components(r, c)) return;
  roots_.push_back(std::move(c));
}

std::vector<stdfs::path> FileService::roots() const {
  std::lock_guard lock(roots_mutex_);
  return roots_;
}

bool FileService::contains(const stdfs::path& canonical_path) const {
  std::lock_guard lock(roots_mutex_);
  for (const auto& r : roots_)
    if (inside(r, canonical_path)) return true;
  return false;
}

bool FileService::is_allowed(const stdfs::path& path) const { return resolve_inside(path).has_value(); }

std::optional<stdfs::path> FileService::resolve_inside(const stdfs::path& path) const {
  auto c = service::canonical(path);
  if (!contains(c)) return std::nullopt;
  return c;
}

std::optional<stdfs::path> FileService::entry_inside(const stdfs::path& path) const {
  if (!resolve_inside(path)) return std::nullopt;
  const auto lexical = normalise(service::absolute(path));
  if (!lexical.has_relative_path()) return service::canonical(lexical);
  auto entry = service::canonical(lexical.parent_path()) / lexical.filename();
  if (!contains(entry)) return std::nullopt;
  return entry;
}

}  // namespace tovran::fs::service
