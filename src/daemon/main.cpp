// tamrow-daemon: the background service.
#include "base/version.hpp"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tamrow-daemon %s\n", tamrow::kProgramVersion);
    return 0;
  }
  std::fprintf(stderr, "tamrow-daemon: not built yet\n");
  return 1;
}
