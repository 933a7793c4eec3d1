// The options every long-lived TCP connection of the service gets, accepted or dialled. Takes the
// native descriptor, so that this header needs no socket library.
#pragma once

#include <chrono>

// Turns off Nagle's delay (replies are written whole) and turns on keep-alive probes after
// keepAliveIdle of silence, repeated at the same interval: they find peers that vanished, which
// nothing else would notice on a connection with no deadline. Failures are ignored: the
// connection works without these options.
void SetTcpOptions(int fd, std::chrono::seconds keepAliveIdle);
