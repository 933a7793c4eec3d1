// Console matters of the operating system: which events stop the process. A Windows build adds
// its console events (Ctrl+C, Ctrl+Break, close, logoff, shutdown) here; nothing else depends on it.
#pragma once

namespace console {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts afterwards,
// so that only WaitForStopSignal receives them. Call before any thread starts.
void BlockStopSignals();

// Waits for SIGINT or SIGTERM and returns its number. Signals that arrive later stay blocked and
// pending: they are absorbed and change nothing.
int WaitForStopSignal();

// Raises the soft limit on open descriptors to the hard limit, so that many keep-alive
// connections fit; returns the limit now in force (0 when it cannot be read).
unsigned long RaiseDescriptorLimit();

}  // namespace console
