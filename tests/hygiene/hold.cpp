// orvane_hold: keeps a few live guarded buffers and waits, so that a test can inspect this
// process from outside. Prints "inner ADDRESS LENGTH" (hexadecimal address, decimal length) for
// the inner pages of every registered buffer, then "ready", then waits for standard input to
// end; it destroys its buffers and exits 0. Linked with the fault interposer (no plan armed) so
// that mlock reaches the kernel under the sanitizers too.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/buffer.hpp"
#include "core/crypto.hpp"
#include "core/registry.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"

namespace core = orvane::core;

int main() {
  // A frozen buffer from an open, a mutable one of 32 bytes and one of several pages.
  auto [src, srcErr] = core::NewBuffer(32);
  if (srcErr || core::Scramble(src->Data())) return 100;
  std::shared_ptr<orvane::Enclave> enclave = orvane::NewEnclave(src->Data());
  src->Destroy();
  if (enclave == nullptr) return 100;
  auto [opened, openErr] = enclave->Open();
  auto [small, smallErr] = core::NewBuffer(32);
  auto [large, largeErr] = core::NewBuffer(3 * core::pageSize + 5);
  if (openErr || smallErr || largeErr) return 100;

  std::string out;
  for (const std::shared_ptr<core::Buffer>& b : core::buffers->entries()) {
    char line[64];
    std::snprintf(line, sizeof line, "inner %p %zu\n", static_cast<void*>(b->inner().data()),
                  b->inner().size());
    out += line;
  }
  out += "ready\n";
  if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
    return 100;

  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  opened->Destroy();
  small->Destroy();
  large->Destroy();
  return 0;
}
