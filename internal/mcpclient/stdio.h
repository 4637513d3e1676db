// The stdio transport: the server runs as a process tree (the child with
// everything it starts, whatever session or group they move to), and each message is one line of JSON on its standard input and
// output. Lines that are not JSON (a banner, the server's own logging) are
// logged, limited as one source per server, counted and skipped, so that an
// initialize that waited in vain can say the server printed only such
// lines; a line over 64 MiB ends the transport. A child that exits once its output has ended is
// reaped at once, and what is left of its tree ended. Close ends the child:
// end of input, 2 s, SIGTERM to the tree, 2 s, SIGKILL to the tree, and
// every process of it is reaped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcpclient/client.h"

namespace internal::mcpclient {

struct StdioOptions {
  std::string name;                // the server's name, for its log lines (the program when empty)
  std::string program;             // path of the program to run
  std::vector<std::string> args;   // its arguments, without argv[0]
  std::vector<std::string> env;    // its whole environment, "NAME=value"
  // Receives what the child writes to its standard error, piece by piece,
  // on a thread of the transport.
  std::function<void(std::string_view)> on_stderr;
};

std::unique_ptr<Transport> NewStdioTransport(StdioOptions opts);

}  // namespace internal::mcpclient
