// Compiled by compile.cmake once per case: case 0 must compile, every other case must fail on its
// own line for the reason listed in CMakeLists.txt. Case 0 does, through the same accessors, all
// that the failing cases attempt short of writing, so that a failure can only come from the write.
#include <array>
#include <cstdint>
#include <orvane/buffer.hpp>
#if ORVANE_CASE == 23
#include <orvane/core/buffer.hpp>  // case 23
#endif
#include <orvane/enclave.hpp>
#include <span>
#include <string_view>
#include <vector>

#ifndef ORVANE_CASE
#error "ORVANE_CASE not set"
#endif

#if ORVANE_CASE == 20
// A consumer's own `HandleAccess` is a struct like any other: no friend of the handles.
namespace orvane {
struct HandleAccess {
  static const void* state(const LockedBuffer& h) { return h.state_; }  // case 20
};
}  // namespace orvane
using Peek = orvane::HandleAccess;
#endif

int use(const std::shared_ptr<orvane::LockedBuffer>& h) {
  int sum = h == nullptr;
#if ORVANE_CASE == 0
  sum += h->Bytes()[0];
  sum += *h->Bytes().data();
  sum += h->Data()[0];
  sum += *h->Data().data();
  sum += h->String()[0];
  sum += *h->String().data();
  std::span<const std::uint8_t> view = h->Bytes();
  std::string_view text = h->String();
  const std::uint8_t* p = h->Data().data();
  sum += view[0] + text[0] + p[0];
  h->MutableBytes()[0] = 1;  // the writable accessor
  std::uint8_t* w = h->MutableBytes().data();
  w[1] = 2;
  std::vector<std::uint8_t> vec(4, 1);
  std::array<std::uint8_t, 4> arr{};
  std::uint8_t raw[4] = {};
  orvane::Region region(vec.data(), vec.size());
  sum += orvane::NewEnclave(vec) != nullptr;
  sum += orvane::NewEnclave(arr) != nullptr;
  sum += orvane::NewEnclave(raw) != nullptr;
  sum += orvane::NewEnclave(std::span<std::uint8_t>(vec)) != nullptr;
  sum += orvane::NewEnclave({vec.data(), vec.size()}) != nullptr;
  sum += orvane::NewEnclave(region) != nullptr;
  sum += orvane::NewEnclave(h->MutableBytes()) != nullptr;
  // A region is a range of bytes: no conversion of its own to choose against span's.
  std::span<const std::uint8_t> fromRegion = region;
  std::span<std::uint8_t> writable = region;
  sum += fromRegion[0] + writable[0];
  // The fixed values compare by identity with each other and with an error, both ways round.
  const orvane::Error err = orvane::ErrNullBuffer;
  sum += orvane::ErrNullBuffer == orvane::ErrBufferExpired;
  sum += orvane::ErrNullBuffer != orvane::ErrDecryptionFailed;
  sum += err == orvane::ErrNullBuffer;
  sum += orvane::ErrNullBuffer == err;
  sum += err != orvane::ErrSecretMemoryUnavailable;
  sum += err == err;
  sum += static_cast<int>(orvane::ErrNullBuffer.message().size());
#elif ORVANE_CASE == 1
  h->Bytes()[0] = 1;  // case 1
#elif ORVANE_CASE == 2
  *h->Bytes().data() = 1;  // case 2
#elif ORVANE_CASE == 3
  std::uint8_t* p = h->Bytes().data();  // case 3
  sum += p[0];
#elif ORVANE_CASE == 4
  std::span<std::uint8_t> s = h->Bytes();  // case 4
  sum += s[0];
#elif ORVANE_CASE == 5
  orvane::Region r = h->Bytes();  // case 5
  sum += r[0];
#elif ORVANE_CASE == 6
  h->Data()[0] = 1;  // case 6
#elif ORVANE_CASE == 7
  std::uint8_t* p = h->Data().data();  // case 7
  sum += p[0];
#elif ORVANE_CASE == 8
  h->String()[0] = 'x';  // case 8
#elif ORVANE_CASE == 9
  char* p = h->String().data();  // case 9
  sum += p[0];
#elif ORVANE_CASE == 10
  sum += orvane::NewEnclave(h->Bytes()) != nullptr;  // case 10
#elif ORVANE_CASE == 11
  const std::vector<std::uint8_t> frozen(4, 1);
  sum += orvane::NewEnclave(frozen) != nullptr;  // case 11
#elif ORVANE_CASE == 12
  orvane::Enclave made(orvane::core::Enclave{});  // case 12
  sum += static_cast<int>(made.Size());
#elif ORVANE_CASE == 13
  auto e1 = orvane::NewEnclave(h->MutableBytes());
  auto e2 = orvane::NewEnclave(h->MutableBytes());
  *e1 = *e2;  // case 13
#elif ORVANE_CASE == 14
  auto e1 = orvane::NewEnclave(h->MutableBytes());
  orvane::Enclave copy = *e1;  // case 14
  sum += static_cast<int>(copy.Size());
#elif ORVANE_CASE == 15
  orvane::LockedBuffer copy = *h;  // case 15
  sum += static_cast<int>(copy.Size());
#elif ORVANE_CASE == 16
  orvane::NewEnclave(h->MutableBytes());  // case 16
#elif ORVANE_CASE == 17
  sum += orvane::core::key != nullptr;  // case 17
#elif ORVANE_CASE == 18
  orvane::core::Purge();  // case 18
#elif ORVANE_CASE == 19
  sum += orvane::core::pageSize > 0;  // case 19
#elif ORVANE_CASE == 20
  sum += Peek::state(*h) != nullptr;
#elif ORVANE_CASE == 21
  sum += static_cast<int>(orvane::NewLockedBuffer(1).value->Size());
  orvane::LockedBuffer made(nullptr);  // case 21
#elif ORVANE_CASE == 22
  orvane::ErrNullBuffer = orvane::ErrBufferExpired;  // case 22
#endif
  return sum;
}

int main() { return 0; }
