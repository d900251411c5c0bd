#pragma once
// The service's allowance of open descriptors.

namespace velmora {

// Raises this process's soft limit on open descriptors to its hard limit, as long-running daemons do:
// a macOS login agent starts with a soft limit of 256, which a handful of busy listeners can use up.
// Where the hard limit is unlimited (macOS), the soft limit goes to the most one process may open.
// Returns the soft limit in force afterwards; a refusal leaves the limit as it was.
long raise_descriptor_limit();

}  // namespace velmora
