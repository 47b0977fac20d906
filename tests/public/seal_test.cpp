// `Seal` against a destroy on another thread. The interposer's hook stops the sealing thread at
// the first mapping it makes, the key view's, which comes after `Seal` has found the buffer alive
// and before it takes the buffer's lock; another thread destroys the handle there. Timing alone
// would hit that moment only now and then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "core/registry.hpp"
#include "fault/fault.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"

namespace orvane {
namespace {

using fault::Call;

// The sealing thread's progress: 0 sealing, 1 held at its first mapping, 2 let go.
struct Race {
  std::atomic<pid_t> sealer{0};
  std::atomic<int> stage{0};
};

void holdSealer(Call call, const void*, std::size_t, void* ctx) {
  auto* race = static_cast<Race*>(ctx);
  if (call != Call::Mmap || gettid() != race->sealer.load()) return;
  int sealing = 0;
  if (!race->stage.compare_exchange_strong(sealing, 1)) return;
  race->stage.notify_all();
  race->stage.wait(1);
}

// A destroy that lands between the seal's first look at the buffer and its lock gives
// `ErrBufferExpired` and no enclave, never an enclave of nothing reported as a success; the key
// view made meanwhile is destroyed.
TEST(SealRace, ADestroyWhileSealingGivesErrBufferExpired) {
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "mutable");
    const auto [made, err] = NewLockedBufferFromRandom(32);
    ASSERT_FALSE(err);
    const std::shared_ptr<LockedBuffer> h = made;  // clang 14 captures no binding
    if (frozen) {
      ASSERT_FALSE(h->Freeze());
    }
    const std::size_t listed = core::buffers->size();
    Race race;
    fault::SetHook(holdSealer, &race);
    Result<std::shared_ptr<Enclave>> sealed;
    std::thread sealer([&] {
      race.sealer.store(gettid());
      sealed = h->Seal();
    });
    race.stage.wait(0);
    h->Destroy();
    race.stage.store(2);
    race.stage.notify_all();
    sealer.join();
    fault::SetHook(nullptr, nullptr);
    EXPECT_TRUE(sealed.err == ErrBufferExpired) << sealed.err.message();
    EXPECT_EQ(sealed.value, nullptr);
    EXPECT_EQ(core::buffers->size(), listed - 1);  // the handle's buffer gone, the view too
  }
}

}  // namespace
}  // namespace orvane
