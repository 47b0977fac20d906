#include "base/error.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace orvane::base {
namespace {

// Where this thread's errors go instead of the heap; null for the heap.
thread_local ErrorSlot* target = nullptr;

// For messages the heap refused. A process that runs out of memory makes few errors before it
// ends (the failure itself, perhaps another thread's at the same moment); later ones share the
// last slot's fixed text.
constexpr int kSpareSlots = 16;
ErrorSlot spare[kSpareSlots];
std::atomic<int> spareUsed{0};
constexpr std::string_view kOutOfMemory = "<orvane::core> out of memory";

// Copies `message` into `slot`, cut to its capacity, and returns the length kept.
std::size_t fill(ErrorSlot& slot, std::string_view message) noexcept {
  const std::size_t len = std::min(message.size(), ErrorSlot::kCapacity);
  std::memcpy(slot.text, message.data(), len);
  return len;
}

// An unowned pointer: no control block, nothing allocated.
std::shared_ptr<const char> unowned(const char* text) noexcept {
  return std::shared_ptr<const char>(std::shared_ptr<void>(), text);
}

}  // namespace

Error Error::New(std::string_view message) noexcept {
  if (target != nullptr) {
    const std::size_t len = fill(*target, message);
    return Error(unowned(target->text), len);
  }
  try {
    auto text = std::make_shared<const std::string>(message);
    const char* first = text->data();
    return Error(std::shared_ptr<const char>(std::move(text), first), message.size());
  } catch (const std::bad_alloc&) {
  }
  const int i = spareUsed.fetch_add(1);
  if (i < kSpareSlots - 1) {
    const std::size_t len = fill(spare[i], message);
    return Error(unowned(spare[i].text), len);
  }
  static const char* const last = [] {
    std::memcpy(spare[kSpareSlots - 1].text, kOutOfMemory.data(), kOutOfMemory.size());
    return spare[kSpareSlots - 1].text;
  }();
  return Error(unowned(last), kOutOfMemory.size());
}

ScopedErrorSlot::ScopedErrorSlot(ErrorSlot& slot) noexcept : previous_(target) { target = &slot; }

ScopedErrorSlot::~ScopedErrorSlot() { target = previous_; }

}  // namespace orvane::base
