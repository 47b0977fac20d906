// The stress run's shape: twenty workers opening through the stress program's own timed open.
#pragma once

namespace bench {

// `registerStress` registers "stress_shape.ours" when the stress program's library is built in;
// otherwise it registers nothing.
void registerStress();

}  // namespace bench
