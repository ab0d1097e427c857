// Test support: waiting for what another thread or process does. A test waits
// for the state it means to see, with a bound generous enough for a machine
// busy with other work; it never sleeps a guessed time and hopes the other
// side got there first.
#pragma once

#include <chrono>
#include <thread>

namespace qv::testing {

// A bound for waiting on another thread: no correct run comes near it, and a
// run on a loaded machine is not cut short by it.
inline constexpr std::chrono::seconds kPatience{60};

// Polls until `done` holds, at most `limit`; answers whether it holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qv::testing
