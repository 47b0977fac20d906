// Public handles (namespace `orvane`): the switch to secret memory. Top layer of the library.
#pragma once

#include "orvane/error.hpp"
#include "orvane/export.h"

namespace orvane {

// `ErrSecretMemoryUnavailable` is what `UseSecretMemory` returns on a kernel without
// memfd_secret(2) (or one that refuses it to this process); nothing has changed then:
// "<orvane::core::ErrSecretMemoryUnavailable> the kernel provides no secret memory to this process"
ORVANE_API extern const FixedError& ErrSecretMemoryUnavailable;

// `ErrSecretMemoryNoDescriptor` is what it returns when no file descriptor is left for the
// kernel's secret memory (the process's or the system's limit); nothing has changed then either,
// and a later call may succeed:
// "<orvane::core::ErrSecretMemoryNoDescriptor> no file descriptor is left to ask the kernel for
// secret memory"
ORVANE_API extern const FixedError& ErrSecretMemoryNoDescriptor;

// `UseSecretMemory` switches the process, for good, from private anonymous memory to secret
// memory for the pages that hold secrets: every buffer made afterwards (opened plaintexts, key
// views) and the key coffer's parts, which move at once. Such pages are out of the kernel's
// direct map: no other process, root included, can read them through /proc/PID/mem, ptrace or
// process_vm_readv. Calling it again succeeds and does nothing. See the README's security model
// for what it does not protect against.
[[nodiscard]] ORVANE_API Error UseSecretMemory();

// `SecretMemoryActive` tells whether the process has switched to secret memory.
ORVANE_API bool SecretMemoryActive();

}  // namespace orvane
