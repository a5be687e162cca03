#pragma once

// Containment that holds while the tree changes: what the kernel opened is checked, never the
// path string that was looked at, and changes act by name inside a folder held open.

#include <optional>
#include <string>
#include <string_view>

#include "tovran-work/fd.hpp"

namespace tovran::fs::service {

// A path as the kernel will walk it: absolute, "." dropped and ".." applied lexically. `folder_only`
// keeps what a trailing "/" means to the kernel: the path must name a folder. A path holding a NUL
// names no file (the kernel would stop at the NUL and reach another): it comes out empty.
struct Lexical {
  std::string path;  // empty, "/" or "/a/b"
  bool folder_only = false;
};
Lexical lexical(std::string_view path);
// Whether `path` is already what the kernel walks: absolute, no empty, "." or ".." components, no
// trailing "/".
bool plain(std::string_view path);

// The real location of an open descriptor, as the kernel knows it.
std::optional<std::string> real_path_of(int fd);

// Byte-exact containment by components of one canonical path in another.
bool within(std::string_view root, std::string_view path);

// `folder` joined with a relative rest ("" leaves the folder).
std::string joined(std::string_view folder, std::string_view rest);

// An entry to act on: the folder it lies in, held open and checked, and its own name.
struct Place {
  Fd folder;
  std::string name;         // "." when the entry is "/" itself
  std::string folder_real;  // where the folder was when it was checked
  bool folder_only = false;
};

// The error an open gives when what it reached lies outside every root.
inline constexpr int OUTSIDE_ROOTS = -1;

}  // namespace tovran::fs::service
