// Built when the stress program's library is not part of the build: no stress-shape benchmark.
#include "stress.hpp"

namespace bench {

void registerStress() {}

}  // namespace bench
