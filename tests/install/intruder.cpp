// A consumer that declares for itself what the installed headers keep out, the core's key, page
// size and purge, and uses them. Linked with the installed library it must fail: none of them is
// among the library's symbols. Linked with the in-tree library it links, so that the declarations
// are known to name the real ones.
#include <cstdint>

namespace orvane::core {
class Coffer;
extern Coffer* key;
extern std::int64_t pageSize;
void Purge();
}  // namespace orvane::core

int main() {
  orvane::core::Purge();
  return orvane::core::key != nullptr && orvane::core::pageSize > 0 ? 0 : 1;
}
