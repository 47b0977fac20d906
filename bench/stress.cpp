// The stress run's shape: twenty workers, ten sealed secrets, every open through the stress
// program's own `immediateOpen` (an open task per open, raced against the end of the run), for a
// fixed window. Reports completed opens per second.
#include "stress.hpp"

#include <benchmark/benchmark.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/registry.hpp"
#include "floor.hpp"
#include "poc.hpp"

namespace bench {
namespace {

constexpr std::chrono::milliseconds kWindow{1000};

void StressShape(benchmark::State& state) {
  using Enclaves = std::vector<std::shared_ptr<const orvane::Enclave>>;
  // Sealed afresh in every run: a purge in another benchmark renews the key.
  Enclaves enclaves;
  std::vector<deadlock::Secret> secrets;
  for (int i = 0; i < deadlock::kSecrets; ++i) {
    std::array<std::uint8_t, deadlock::kSecretSize> buf;
    rawRandom(buf.data(), buf.size());
    secrets.push_back(std::make_shared<const std::vector<std::uint8_t>>(buf.begin(), buf.end()));
    enclaves.push_back(orvane::NewEnclave(orvane::Region(buf.data(), buf.size())));
  }

  const std::size_t baseline = orvane::core::buffers->size();
  std::int64_t opens = 0;
  for (auto _ : state) {
    std::atomic<std::int64_t> done{0};
    auto [ctx, cancel] = orvane::runtime::WithTimeout(kWindow);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < deadlock::kWorkers; ++w) {
      workers.emplace_back([&, ctx = ctx] {
        int j = 0;
        std::int64_t mine = 0;
        while (!ctx->Done()) {
          deadlock::immediateOpen(ctx, enclaves[static_cast<std::size_t>(j)],
                                  secrets[static_cast<std::size_t>(j)]);
          ++mine;
          j = (j + 1) % deadlock::kSecrets;
        }
        // The last call may have ended by the deadline rather than by its result; it is counted
        // all the same, as the stress run would start the next one.
        done += mine;
      });
    }
    for (std::thread& t : workers) t.join();
    cancel();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    opens += done.load();
    // Opens cut short by the deadline finish on their own tasks; let them drain (their buffers
    // leave the registry) before anything else is measured.
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (orvane::core::buffers->size() > baseline && std::chrono::steady_clock::now() < drained) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.SetItemsProcessed(opens);
}

}  // namespace

void registerStress() {
  benchmark::RegisterBenchmark("stress_shape.ours", StressShape)->Iterations(1)->UseManualTime();
}

}  // namespace bench
