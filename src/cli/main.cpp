// tamrow: the command-line program.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tamrow 0.1.0\n");
    return 0;
  }
  std::fprintf(stderr, "tamrow: no command given\n");
  return 2;
}
