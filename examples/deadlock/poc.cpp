#include "poc.hpp"

#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "base/fatal.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "orvane/buffer.hpp"
#include "orvane_runtime/queue.hpp"
#include "orvane_runtime/select.hpp"
#include "orvane_runtime/stack_dump.hpp"
#include "orvane_runtime/thread.hpp"

namespace deadlock {
namespace {

using orvane::base::Error;
using orvane::runtime::Context;

// Standard output is written with write(2), never through stdio: a fatal exit (_exit) would lose
// anything still buffered. Failures are ignored; partial writes and interruptions are resumed.
void writeOut(std::string_view text) { (void)orvane::base::WriteAll(STDOUT_FILENO, text); }

void appendBytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned>(bytes[i]));
  }
  out += ']';
}

// Open tasks run on reused threads: thread creation takes the process's mmap lock, which every
// open needs too. The pool grows whenever no thread is idle, so a blocked open delays no other.
// Never destroyed: open tasks may still run when the process exits.
orvane::runtime::TaskPool& openTasks() {
  static auto* pool = new orvane::runtime::TaskPool("poc-open");
  return *pool;
}

void worker(
    const std::shared_ptr<Context>& ctx,
    const std::shared_ptr<const std::vector<std::shared_ptr<const orvane::Enclave>>>& enclaves,
    const std::shared_ptr<const std::vector<Secret>>& data) {
  int j = 0;
  while (!ctx->Done()) {
    immediateOpen(ctx, (*enclaves)[static_cast<std::size_t>(j)],
                  (*data)[static_cast<std::size_t>(j)]);
    j = (j + 1) % kSecrets;
  }
}

}  // namespace

Error openVerify(const orvane::Enclave& lock, std::span<const std::uint8_t> exp) {
  auto [lb, err] = lock.Open();
  if (err) return err;

  const std::span<const std::uint8_t> got = lb->Bytes();
  if (got.size() == exp.size() && std::memcmp(got.data(), exp.data(), exp.size()) == 0) {
    lb->Destroy();
    return {};
  }
  std::string line;
  appendBytes(line, got);
  line += ' ';
  appendBytes(line, exp);
  line += '\n';
  writeOut(line);
  Error fail = Error::New(std::string(kVerifyFail));
  lb->Destroy();
  return fail;
}

void immediateOpen(const std::shared_ptr<Context>& ctx, std::shared_ptr<const orvane::Enclave> lock,
                   Secret exp) {
  // `c1` is shared with the open task, which may outlive this call; its one put never waits.
  auto c1 = std::make_shared<orvane::runtime::Queue<Error>>(1);
  const int rc = openTasks().Run([lock = std::move(lock), exp = std::move(exp), c1] {
    (void)c1->TryPut(openVerify(*lock, *exp));
  });
  if (rc != 0)
    orvane::base::Fatal(
        "<deadlock> could not start open task [Err: " + orvane::base::ErrnoText(rc) + "]");

  Error err;
  const int first = orvane::runtime::FirstOf(orvane::runtime::Receive<Error>(*c1, &err),
                                             orvane::runtime::DoneNotice(*ctx));
  if (first == 0) {
    if (err) orvane::base::Fatal(err.message());
    return;
  }
  writeOut(kTimeoutLine);
}

void OpenEnclave(const std::shared_ptr<Context>& ctx) {
  // The lists are shared with every worker and open task, and live as long as any of them.
  auto data = std::make_shared<std::vector<Secret>>();
  auto enclaves = std::make_shared<std::vector<std::shared_ptr<const orvane::Enclave>>>();
  for (int i = 0; i < kSecrets; ++i) {
    std::array<std::uint8_t, kSecretSize> buf{};
    // The outcome is not reported: what the source could not fill stays zero.
    (void)orvane::base::ReadRandom(buf);
    data->push_back(std::make_shared<const std::vector<std::uint8_t>>(buf.begin(), buf.end()));
    enclaves->push_back(orvane::NewEnclave(orvane::Region(buf.data(), buf.size())));  // wipes buf
  }

  std::shared_ptr<const std::vector<Secret>> sharedData = std::move(data);
  std::shared_ptr<const std::vector<std::shared_ptr<const orvane::Enclave>>> sharedEnclaves =
      std::move(enclaves);
  for (int w = 0; w < kWorkers; ++w) {
    const std::string name = "poc-worker-" + std::to_string(w);
    const int rc = orvane::runtime::StartThread(name.c_str(), [ctx, sharedEnclaves, sharedData] {
      worker(ctx, sharedEnclaves, sharedData);
    });
    if (rc != 0)
      orvane::base::Fatal("<deadlock> could not start worker [Err: " + orvane::base::ErrnoText(rc) +
                          "]");
  }

  ctx->Wait();
  orvane::runtime::SleepFor(kPause);

  // One more byte for the line feed, so that the dump and its line feed go out in one write.
  std::vector<char> out(kDumpSize + 1);
  const std::size_t n = orvane::runtime::DumpAllStacks(std::span<char>(out.data(), kDumpSize));
  out[n] = '\n';
  writeOut(std::string_view(out.data(), n + 1));
}

}  // namespace deadlock
