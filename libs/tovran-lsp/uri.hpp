#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovran::lsp {

// "file:///" and the path's components, percent-encoded byte by byte. Pure text: nothing is
// resolved on disk, "." components go (but a leading one of a relative path), ".." stays.
std::string uri_for(std::string_view path);

// The path a "file://" URI names, every segment kept and percent-decoded. Nothing when the text
// is not such a URI, or when decoding gives a NUL byte: no path can hold one, and the kernel
// would read it as the path's end.
std::optional<std::string> path_for(std::string_view uri);

// The last component of a path as text, or nothing for "/" and paths ending in "..".
std::optional<std::string> last_component(std::string_view path);

}  // namespace tovran::lsp
