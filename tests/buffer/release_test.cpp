// What a destroyed buffer's mapping holds when it is handed back to the kernel: every byte zero,
// whatever the buffer's size and state, the guard pages included. The interposer's hook looks at
// the mapping at the very munmap that releases it. And no page of it stays locked in RAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/buffer.hpp"
#include "fault/fault.hpp"
#include "support/proc.hpp"

namespace {

using orvane::core::Buffer;
using orvane::core::NewBuffer;

struct Watch {
  const std::uint8_t* memory = nullptr;
  std::size_t size = 0;
  int unmaps = 0;
  bool zero = false;
};

void atUnmap(fault::Call call, const void* addr, std::size_t len, void* ctx) {
  auto* w = static_cast<Watch*>(ctx);
  if (call != fault::Call::Munmap || addr != w->memory || len != w->size) return;
  ++w->unmaps;
  w->zero = std::all_of(w->memory, w->memory + w->size, [](std::uint8_t x) { return x == 0; });
}

TEST(BufferRelease, EveryByteOfTheMappingIsZeroAtItsUnmap) {
  const auto page = orvane::core::pageSize;
  struct Case {
    const char* name;
    std::int64_t size;
    bool freeze;
    // Damage both guard pages alike: the comparison passes, the pages must still be wiped.
    bool damageGuardsAlike;
  };
  const Case cases[] = {
      {"32 B", 32, false, false},
      {"32 B, frozen", 32, true, false},
      {"a page", page, false, false},
      {"a page, frozen", page, true, false},
      {"two pages and 7 B", 2 * page + 7, false, false},
      {"a page, guards changed alike", page, false, true},
      {"a page, frozen, guards changed alike", page, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [b, err] = NewBuffer(c.size);
    ASSERT_FALSE(err);
    std::fill(b->Data().begin(), b->Data().end(), 0xc3);
    if (c.damageGuardsAlike) {
      const std::vector<std::uint8_t> mark = {0x5a, 0xa5};
      ASSERT_TRUE(orvane::test::PokeMemory(b->preguard().data() + 100, mark));
      ASSERT_TRUE(orvane::test::PokeMemory(b->postguard().data() + 100, mark));
    }
    if (c.freeze) {
      ASSERT_FALSE(b->Freeze());
    }
    Watch w{b->memory().data(), b->memory().size()};
    fault::SetHook(atUnmap, &w);
    b->Destroy();
    fault::SetHook(nullptr, nullptr);
    EXPECT_FALSE(b->Alive());
    EXPECT_EQ(w.unmaps, 1);
    EXPECT_TRUE(w.zero);
  }
}

// No locked page outlives its buffer: once a destroy returns, the process's locked memory
// (VmLck) is back where it was before the buffer was made, whatever the buffer's size and state.
// The interposer's mlock and munlock reach the kernel in every build, so VmLck counts the
// buffer's pages under the sanitizers too.
TEST(BufferRelease, NoLockedPageIsLeftBehind) {
  const auto page = orvane::core::pageSize;
  struct Case {
    const char* name;
    std::int64_t size;
    bool freeze;
  };
  const Case cases[] = {
      {"32 B", 32, false},
      {"32 B, frozen", 32, true},
      {"a page", page, false},
      {"three pages and 1 B", 3 * page + 1, false},
      {"three pages and 1 B, frozen", 3 * page + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In secret memory the first buffer of a size may make the pool a chunk, which is charged to
    // the limit while it exists: one made and destroyed first leaves the chunk in the start.
    if (orvane::core::SecretMemoryActive()) {
      auto [warm, warmErr] = NewBuffer(c.size);
      ASSERT_FALSE(warmErr) << warmErr.message();
      warm->Destroy();
    }
    const std::optional<std::uint64_t> start = orvane::test::StatusKb("VmLck");
    ASSERT_TRUE(start);
    auto [b, err] = NewBuffer(c.size);
    ASSERT_FALSE(err) << err.message();
    if (c.freeze) {
      ASSERT_FALSE(b->Freeze());
    }
    const auto innerKb = static_cast<std::uint64_t>(b->inner().size() / 1024);
    EXPECT_EQ(orvane::test::StatusKb("VmLck"), *start + innerKb) << "the inner pages are locked";
    b->Destroy();
    EXPECT_EQ(orvane::test::StatusKb("VmLck"), start);
  }
}

}  // namespace
