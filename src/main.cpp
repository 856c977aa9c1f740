// kelmd-v2 entry point.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("kelmd-v2 %s\n", KELM_VERSION);
  return 0;
}
