#pragma once
// The service's allowance of open descriptors, and the one its children get.

namespace velmora {

// Raises this process's soft limit on open descriptors to its hard limit, as long-running daemons do:
// a macOS login agent starts with a soft limit of 256, which a handful of busy listeners can use up.
// Where the hard limit is unlimited (macOS), the soft limit goes to the most one process may open.
// Returns the soft limit in force afterwards; a refusal leaves the limit as it was. The soft limit it
// found is kept for start_program, which gives it back to every child: the raise is ours alone.
long raise_descriptor_limit();

// The soft limit this process had before raise_descriptor_limit raised it; -1 when it never did.
long original_descriptor_limit();

// In a forked child before exec: closes every descriptor from 3 up (below `bound`, where the system
// has no call for all of them) except `keep`. Async-signal-safe.
void close_descriptors_from_three(long bound, int keep) noexcept;

}  // namespace velmora
