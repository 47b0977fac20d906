// C interface, inside: what the opaque C handles hold. Top layer of the library, beside the
// public C++ handles; for the C interface's own code and its tests.
#pragma once

#include <memory>

#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "orvane/orvane.h"
#include "orvane/stream.hpp"

// Each C handle owns one reference to a public C++ handle: freeing it is dropping that reference.
struct orvane_buffer {
  std::shared_ptr<orvane::LockedBuffer> handle;
};

struct orvane_enclave {
  std::shared_ptr<orvane::Enclave> handle;
};

struct orvane_stream {
  std::shared_ptr<orvane::SealedStream> handle;
};
