// Byte regions: the vocabulary type shared by every layer (below the page layer). The type itself
// is public (orvane/region.hpp); the layers below name it as `base::Region`.
#pragma once

#include "orvane/region.hpp"

namespace orvane::base {

using orvane::Region;

}  // namespace orvane::base
