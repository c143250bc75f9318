// The gateway tests' view of the shared test parts: a started worker with its recorder, and a
// small blocking client with bounded waits.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include "support/Loopback.h"
#include "support/TestWorker.h"

namespace kovrax::test {

using Gateway = TestWorker;

}  // namespace kovrax::test
