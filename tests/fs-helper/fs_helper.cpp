// tovran_fs_helper exchange <a> <b> <milliseconds>   swaps two names back and forth until the time is up
// tovran_fs_helper setxattr <path> <name> <hex>        sets an extended attribute to the given bytes
// tovran_fs_helper getxattr <path> <name>              prints an extended attribute's bytes in hex

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>

namespace {

int exchange(const char* a, const char* b, long ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  long swaps = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) {
      std::perror("renameat2");
      return 1;
    }
    ++swaps;
  }
  // An even number of swaps leaves both names as they were.
  if (swaps % 2 == 1) ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
  std::printf("%ld\n", swaps);
  return 0;
}

int set_attribute(const char* path, const char* name, const char* hex) {
  std::string bytes;
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    bytes.push_back(static_cast<char>(std::strtol(std::string(hex + i, 2).c_str(), nullptr, 16)));
  if (::setxattr(path, name, bytes.data(), bytes.size(), 0) != 0) {
    std::perror("setxattr");
    return 1;
  }
  return 0;
}

int get_attribute(const char* path, const char* name) {
  char value[4096];
  const ssize_t n = ::getxattr(path, name, value, sizeof value);
  if (n < 0) {
    std::perror("getxattr");
    return 1;
  }
  for (ssize_t i = 0; i < n; ++i) std::printf("%02x", static_cast<unsigned char>(value[i]));
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "exchange" && argc == 5) return exchange(argv[2], argv[3], std::atol(argv[4]));
  if (command == "setxattr" && argc == 5) return set_attribute(argv[2], argv[3], argv[4]);
  if (command == "getxattr" && argc == 4) return get_attribute(argv[2], argv[3]);
  std::fprintf(stderr, "usage: tovran_fs_helper exchange|setxattr|getxattr ...\n");
  return 2;
}
