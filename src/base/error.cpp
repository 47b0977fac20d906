#include "base/error.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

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

ScopedErrorSlot::ScopedErrorSlot(ErrorSlot& slot) noexcept : previous_(target) { target = &slot; }

ScopedErrorSlot::~ScopedErrorSlot() { target = previous_; }

}  // namespace orvane::base

namespace orvane {

Error Error::New(std::string_view message) noexcept {
  if (base::target != nullptr) {
    const std::size_t len = base::fill(*base::target, message);
    return Error(base::unowned(base::target->text), len);
  }
  try {
    auto text = std::make_shared<const std::string>(message);
    const char* first = text->data();
    return Error(std::shared_ptr<const char>(std::move(text), first), message.size());
  } catch (const std::bad_alloc&) {
  }
  const int i = base::spareUsed.fetch_add(1);
  if (i < base::kSpareSlots - 1) {
    const std::size_t len = base::fill(base::spare[i], message);
    return Error(base::unowned(base::spare[i].text), len);
  }
  static const char* const last = [] {
    std::memcpy(base::spare[base::kSpareSlots - 1].text, base::kOutOfMemory.data(),
                base::kOutOfMemory.size());
    return base::spare[base::kSpareSlots - 1].text;
  }();
  return Error(base::unowned(last), base::kOutOfMemory.size());
}

}  // namespace orvane
