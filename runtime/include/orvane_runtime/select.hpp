// Fair wait for the first of two ready events. Platform facilities of the stress program.
#pragma once

#include "orvane_runtime/event.hpp"

namespace orvane::runtime {

// `FirstOf` waits until `a` or `b` can be claimed, claims it, and returns 0 for `a` or 1 for `b`.
// When both are ready at the moment of choosing, each is chosen with the same chance: neither
// has precedence. The unchosen event is left as it was.
[[nodiscard]] int FirstOf(const Event& a, const Event& b);

// `TryFirstOf` is the look without waiting: like `FirstOf` when one is ready, -1 when neither is.
[[nodiscard]] int TryFirstOf(const Event& a, const Event& b);

}  // namespace orvane::runtime
