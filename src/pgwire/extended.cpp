#include "pgwire/extended.h"

#include "pgwire/codec.h"

namespace kelm::pgwire {

void handle_extended(Out& out, Conn& conn, char type, std::string_view body) {
  switch (type) {
    case 'S':
      conn.skipping = false;
      out.append(ready());
      return;
    case 'H':
      return;
    default:
      put_err(out, "0A000", "the extended query protocol is not served yet");
      conn.skipping = true;
  }
}

}  // namespace kelm::pgwire
