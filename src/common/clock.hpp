#pragma once
// The two time bases of the host.

namespace velmora {

// Seconds (with fraction) since system start: one clock for every process on the machine, so
// expiries can pass from one process to the next (console handoff).
double monotonic_seconds();

// Seconds since the Unix epoch, with fraction.
double wall_seconds();

}  // namespace velmora
