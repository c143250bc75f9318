// The confinement of the proxy script's program, entered once before the script engine starts.
#pragma once
#include <sys/types.h>

#include <cstddef>

namespace kovrax {

struct PacConfinement {
  pid_t parent = -1;             // the agent; the program dies with it
  int cpuSeconds = 1;            // processor time, whole seconds
  size_t addressSpaceExtra = 0;  // address space on top of what the program already maps
};

// Leaves channel as descriptor 0 and closes every other one; loads the time zone (TZ) while files
// can still be read; sets the resource limits (processor time, address space, one descriptor, no core
// file), no new privileges, and a system call filter that kills the process on anything the
// engine and the channel do not need (nothing that opens a file or a socket, reads or writes
// only on the channel, no executable memory). False when any step fails: the caller must not
// go on then.
bool EnterPacConfinement(int& channel, const PacConfinement& limits);

}  // namespace kovrax
