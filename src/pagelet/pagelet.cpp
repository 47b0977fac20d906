// The region wipe: the only page-layer operation that makes no system call.
#include "pagelet/pagelet.hpp"

#include <string.h>

namespace pagelet {

void wipe(Region buf) noexcept {
  if (buf.empty()) return;
  // explicit_bzero is memset behind a compiler barrier: the stores cannot be elided even though
  // nothing reads the bytes again.
  explicit_bzero(buf.data(), buf.size());
}

}  // namespace pagelet
