// The two calls into the kernel's vDSO getrandom (random.hpp). Kept apart from their caller so
// that a test's link-time wrap can reach them; nothing here keeps state.
#include <dlfcn.h>
#include <sys/types.h>

#include <cstddef>

#include "base/random.hpp"

namespace {

using VGetrandom = ssize_t (*)(void* buf, std::size_t len, unsigned flags, void* state,
                               std::size_t stateLen);

}  // namespace

extern "C" void* orvane_vgetrandom_find(void* params, std::size_t size) noexcept {
  // The vDSO is always loaded; RTLD_NOLOAD only finds it.
  void* vdso = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (vdso == nullptr) return nullptr;
  void* fn = dlvsym(vdso, "__vdso_getrandom", "LINUX_2.6");
  if (fn == nullptr || size < 16 * sizeof(unsigned)) return nullptr;
  // Asked with no buffer, no length, no flags and a state length of ~0, it writes its parameters.
  if (reinterpret_cast<VGetrandom>(fn)(nullptr, 0, 0, params, ~std::size_t{0}) != 0) return nullptr;
  return fn;
}

extern "C" long orvane_vgetrandom(void* fn, void* buf, std::size_t len, unsigned flags, void* state,
                                  std::size_t stateLen) noexcept {
  return reinterpret_cast<VGetrandom>(fn)(buf, len, flags, state, stateLen);
}
