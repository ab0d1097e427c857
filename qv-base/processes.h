// Looks at other processes through /proc (Linux).
#pragma once

#include <sys/types.h>

namespace qv {

// Whether a SIGKILL sent to process `pid` still waits, untaken, in one of its
// threads. A thread takes a fatal signal within moments unless the kernel
// holds it in an uninterruptible wait (a request to a drive that does not
// answer, which that drive has already taken): such a process keeps its files
// open and cannot be reaped until the drive answers or goes. False when the
// process is not there.
bool kill_waits_in_a_thread(pid_t pid);

}  // namespace qv
