// The buffer registry: order, removal, duplicates and flush, on a registry of the test's own and
// on the process's `buffers`, which already lists the key coffer's three buffers.
#include "core/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/coffer.hpp"

namespace {

using orvane::core::Buffer;
using orvane::core::bufferList;
using orvane::core::buffers;
using List = std::vector<std::shared_ptr<Buffer>>;

std::shared_ptr<Buffer> mustNew(std::int64_t size) {
  auto [b, err] = orvane::core::NewBuffer(size);
  EXPECT_FALSE(err) << err.message();
  return b;
}

List concat(List a, const List& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four live buffers to list; destroyed (and so unregistered from `buffers`) at the end.
class Registry : public testing::Test {
 protected:
  void SetUp() override {
    for (auto* b : {&a, &b, &c, &d}) {
      *b = mustNew(8);
      ASSERT_NE(*b, nullptr);
    }
  }
  void TearDown() override {
    for (auto* b : {&a, &b, &c, &d}) {
      if (*b) (*b)->Destroy();
    }
  }
  std::shared_ptr<Buffer> a, b, c, d;
};

TEST_F(Registry, FlushOfAnEmptyRegistryIsEmpty) {
  bufferList list;
  EXPECT_TRUE(list.flush().empty());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(list.flush().empty());
}

TEST_F(Registry, KeepsOrderThroughRemoveAndFlush) {
  bufferList list;
  list.add(a);
  list.add(b);
  list.add(c);
  EXPECT_EQ(list.entries(), (List{a, b, c}));
  list.remove(b.get());
  EXPECT_EQ(list.entries(), (List{a, c}));
  EXPECT_EQ(list.flush().buffers(), (List{a, c}));
  EXPECT_EQ(list.size(), 0u);
  list.remove(a.get());  // taken by the flush: nothing to remove
  list.add(d);
  EXPECT_EQ(list.entries(), (List{d}));
  list.remove(a.get());
  list.remove(nullptr);
  EXPECT_EQ(list.entries(), (List{d}));
}

TEST_F(Registry, RemoveDeletesOnlyTheFirstOfTwoEntries) {
  bufferList list;
  list.add(a);
  list.add(b);
  list.add(a);
  list.add(c);
  list.remove(a.get());
  EXPECT_EQ(list.entries(), (List{b, a, c}));
  list.remove(a.get());
  EXPECT_EQ(list.entries(), (List{b, c}));
}

// Against a plain model of the registry (append; erase the first entry that refers to the record)
// over a long run of random adds and removes: entries move forward as older ones go, records come
// and go more than once, and some are listed several times at once.
TEST_F(Registry, MatchesAPlainListOverRandomAddsAndRemoves) {
  bufferList list;
  List model;
  const std::shared_ptr<Buffer> records[] = {a, b, c, d};
  std::mt19937 rng(20261221);
  for (int step = 0; step < 4000; ++step) {
    const std::shared_ptr<Buffer>& r = records[rng() % 4];
    if (rng() % 2 == 0) {
      list.add(r);
      model.push_back(r);
    } else {
      list.remove(r.get());
      auto it = std::find(model.begin(), model.end(), r);
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(list.entries(), model) << "after step " << step;
    if (step % 1000 == 999) {
      ASSERT_EQ(list.flush().buffers(), model);
      model.clear();
    }
  }
}

TEST_F(Registry, ProcessRegistryListsBuffersInOrderOfCreation) {
  // SetUp made a, b, c, d: they are the newest four entries, after the key coffer's own.
  const List all = buffers->entries();
  ASSERT_GE(all.size(), 4u);
  const List before(all.begin(), all.end() - 4);
  EXPECT_EQ(List(all.end() - 4, all.end()), (List{a, b, c, d}));
  int coffers = 0;
  for (const auto& e : before) coffers += orvane::core::key->owns(e.get());
  EXPECT_EQ(coffers, 3);

  b->Destroy();
  EXPECT_EQ(buffers->entries(), concat(before, {a, c, d}));
  auto e = mustNew(8);
  EXPECT_EQ(buffers->entries(), concat(before, {a, c, d, e}));
  a->Destroy();
  d->Destroy();
  e->Destroy();
  EXPECT_EQ(buffers->entries(), concat(before, {c}));
}

// Flushing the process's registry takes the key coffer's buffers too, so it happens in a child.
TEST_F(Registry, ProcessRegistryFlushDeathTest) {
  EXPECT_EXIT(
      {
        std::string failures;
        auto check = [&](bool ok, const char* what) {
          if (!ok) failures += std::string(what) + "\n";
        };
        const List before = buffers->entries();
        b->Destroy();
        List taken = buffers->flush().buffers();
        check(taken.size() == before.size() - 1, "flush returned the wrong number of entries");
        check(taken.size() >= 3 && List(taken.end() - 3, taken.end()) == (List{a, c, d}),
              "flush did not return the survivors oldest first");
        check(buffers->size() == 0, "registry not empty after flush");
        check(buffers->flush().empty(), "second flush not empty");
        a->Destroy();  // flushed: nothing to remove, and nothing else changes
        check(!a->Alive(), "flushed buffer not destroyed");
        check(buffers->size() == 0, "destroying a flushed buffer changed the registry");
        auto e = mustNew(8);
        check(buffers->entries() == (List{e}), "a buffer made after the flush is not listed alone");
        (void)!write(STDERR_FILENO, failures.data(), failures.size());
        _exit(failures.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
