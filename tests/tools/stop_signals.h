// SIGTERM and SIGINT for the fake programs: blocked in every thread before any starts, so that only the
// program's own wait ever takes them and it can stop its servers in order.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace tarvik::testing {

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts later); returns their set
// for sigwait or sigtimedwait.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace tarvik::testing
