// Scoped use: `Enclave::OpenScoped`, `Enclave::With` and `ScopedBuffer` destroy at the end of the
// scope, on the thread that leaves it, with nothing left mapped or registered after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/crypto.hpp"
#include "core/registry.hpp"
#include "handles/handles.hpp"
#include "handles/release.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "pagelet/record.hpp"
#include "support/proc.hpp"

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  if (Error err = core::Scramble(b)) ADD_FAILURE() << err.message();
  return b;
}

std::shared_ptr<Enclave> sealCopy(Bytes b) { return NewEnclave(b); }

// What the process holds of guarded buffers: their number, and the memory the kernel reports as
// locked.
struct Held {
  std::size_t registered;
  std::uint64_t lockedKb;
  std::size_t queued;  // releases waiting for a release thread
  static Held Now() {
    return {core::buffers->size(), test::StatusKb("VmLck").value_or(0),
            releasePool().stats().queued};
  }
  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << h.registered << " registered, " << h.lockedKb << " kB locked, " << h.queued
            << " queued";
}

// Whether the page layer still lists a mapping that begins at `mapping`'s first byte.
bool recorded(base::Region mapping) {
  pagelet::internal::MappingRecord& record = pagelet::internal::mappings();
  base::MutexLock hold(record.mu);
  return record.live.count(pagelet::internal::addressOf(mapping)) != 0;
}

// Whether any area over `m` carries the marks of guarded memory: pages left out of core dumps
// or locked. Once unmapped, the addresses are free for any mapping of the process (the
// sanitizer's runtime and the allocator map on every thread), but none of those is marked so.
bool guardedPagesIn(const test::RangeMap& m) {
  for (const test::Mapping& area : m.areas) {
    if (area.dontDump() || area.locked()) return true;
  }
  return false;
}

// Each way of using a secret for one scope: `mapping` is set to the buffer's whole mapping while
// the scope runs; afterwards the registry, the locked memory and the release queue are as they
// were, and the mapping is gone, at once: the page layer no longer lists it, and no guarded page
// is left in its range.
TEST(ScopedTest, NothingIsLeftMappedWhenTheScopeEnds) {
  const Bytes secret = randomBytes(5000);
  auto enclave = sealCopy(secret);
  ASSERT_NE(enclave, nullptr);
  struct Case {
    const char* name;
    void (*use)(const Enclave&, const Bytes&, base::Region&);
  };
  const Case cases[] = {
      {"OpenScoped",
       [](const Enclave& e, const Bytes& want, base::Region& mapping) {
         auto [k, err] = e.OpenScoped();
         ASSERT_FALSE(err);
         mapping = HandleAccess::buffer(*k)->memory();
         EXPECT_EQ(0, std::memcmp(k->Bytes().data(), want.data(), want.size()));
       }},
      {"With",
       [](const Enclave& e, const Bytes& want, base::Region& mapping) {
         const Error err = e.With([&](std::span<const std::uint8_t> k) {
           EXPECT_EQ(0, std::memcmp(k.data(), want.data(), want.size()));
           const auto live = core::buffers->entries();
           for (const auto& b : live) {
             if (b->Data().data() == k.data()) mapping = b->memory();
           }
         });
         EXPECT_FALSE(err);
       }},
      {"ScopedBuffer over an open",
       [](const Enclave& e, const Bytes&, base::Region& mapping) {
         auto [h, err] = e.Open();
         ASSERT_FALSE(err);
         ScopedBuffer k(h);
         h.reset();
         mapping = HandleAccess::buffer(*k)->memory();
       }},
      {"ScopedBuffer moved twice",
       [](const Enclave& e, const Bytes&, base::Region& mapping) {
         auto [k, err] = e.OpenScoped();
         ASSERT_FALSE(err);
         mapping = HandleAccess::buffer(*k)->memory();
         ScopedBuffer a(std::move(k));
         EXPECT_FALSE(k);
         ScopedBuffer b;
         b = std::move(a);
         EXPECT_FALSE(a);
         EXPECT_TRUE(b->Alive());
       }},
  };
  // In secret memory the first buffer of a size class maps a pool chunk, which the pool keeps
  // (locked) once the buffer is gone: one open and destroy first, so that each case starts with
  // the chunks it will use.
  {
    auto [warm, err] = enclave->Open();
    ASSERT_FALSE(err);
    warm->Destroy();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Held before = Held::Now();
    base::Region mapping;
    c.use(*enclave, secret, mapping);
    const Held after = Held::Now();
    EXPECT_EQ(after, before);
    ASSERT_FALSE(mapping.empty()) << "the use never saw its buffer";
    EXPECT_FALSE(recorded(mapping)) << "the page layer still lists the mapping";
    const test::RangeMap now = test::MapRange(mapping);
    EXPECT_FALSE(guardedPagesIn(now)) << now.describe();
  }
}

TEST(ScopedTest, WithReturnsTheUsesError) {
  auto enclave = sealCopy(randomBytes(32));
  const Error mine = Error::New("mine");
  EXPECT_EQ(enclave->With([&](std::span<const std::uint8_t>) { return mine; }), mine);
  EXPECT_FALSE(enclave->With([&](std::span<const std::uint8_t>) { return Error(); }));
  int calls = 0;
  EXPECT_FALSE(enclave->With([&](std::span<const std::uint8_t> k) { calls += k.size() == 32; }));
  EXPECT_EQ(calls, 1);
}

// An enclave that does not open: the use is not called, its error comes back, nothing is left.
TEST(ScopedTest, AFailedOpenCallsNothing) {
  auto good = sealCopy(randomBytes(32));
  core::SealedText changed = *HandleAccess::sealed(*good).ciphertext;
  changed[30] ^= 1;
  auto bad = HandleAccess::wrap(core::Enclave{std::make_shared<const core::SealedText>(changed)});
  const Held before = Held::Now();
  bool called = false;
  EXPECT_EQ(bad->With([&](std::span<const std::uint8_t>) { called = true; }),
            core::ErrDecryptionFailed);
  EXPECT_FALSE(called);
  auto [k, err] = bad->OpenScoped();
  EXPECT_EQ(err, core::ErrDecryptionFailed);
  EXPECT_FALSE(k);
  EXPECT_EQ(Held::Now(), before);
}

// A use that throws: the buffer is destroyed on the way out.
TEST(ScopedTest, AThrowingUseStillDestroys) {
  auto enclave = sealCopy(randomBytes(32));
  const Held before = Held::Now();
  EXPECT_THROW((void)enclave->With([](std::span<const std::uint8_t>) -> void {
    throw std::runtime_error("use failed");
  }),
               std::runtime_error);
  EXPECT_EQ(Held::Now(), before);
}

TEST(ScopedTest, ReleaseHandsTheBufferBack) {
  auto enclave = sealCopy(randomBytes(32));
  std::shared_ptr<LockedBuffer> kept;
  {
    auto [k, err] = enclave->OpenScoped();
    ASSERT_FALSE(err);
    kept = k.Release();
    EXPECT_FALSE(k);
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->Alive());
  ScopedBuffer again(kept);
  again.Destroy();
  EXPECT_FALSE(kept->Alive());
  EXPECT_FALSE(again);
  again.Destroy();  // empty: nothing happens
}

}  // namespace
}  // namespace orvane
