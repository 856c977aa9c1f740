// kelmd-v2: the daemon's process entry.
#include "server/server.h"

int main(int argc, char** argv) {
  return kelm::server::daemon_main(argc, argv);
}
