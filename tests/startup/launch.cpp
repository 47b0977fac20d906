// orvane_startup_launch [--memlock=N] [--core=max] [--drop-ipc-lock] -- PROGRAM ARGS...
//
// --core=max raises the soft core-file limit to the hard one.
//
// Sets up process limits and capabilities, then executes PROGRAM. The library's start-up runs
// before a program's `main`, so a limit it must meet has to be in place before exec: this
// launcher does not link the library. Set-up failures end it with status 100 and a message.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "launch: %s: %s\n", what, std::strerror(errno));
  std::exit(100);
}

void setLimit(int resource, rlim_t value, const char* what) {
  const rlimit lim{value, value};
  if (setrlimit(resource, &lim) != 0) die(what);
}

// Root regains every capability in its bounding set at exec, so CAP_IPC_LOCK goes from the
// bounding set as well as from the effective, permitted, inheritable and ambient sets.
void dropIpcLock() {
  if (prctl(PR_CAPBSET_DROP, CAP_IPC_LOCK, 0, 0, 0) != 0) die("PR_CAPBSET_DROP");
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    die("PR_CAP_AMBIENT_CLEAR_ALL");
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) die("capget");
  const unsigned bit = 1u << (CAP_IPC_LOCK % 32);
  auto& word = data[CAP_IPC_LOCK / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) die("capset");
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--memlock=", 10) == 0) {
      setLimit(RLIMIT_MEMLOCK, std::strtoull(arg + 10, nullptr, 10), "RLIMIT_MEMLOCK");
    } else if (std::strcmp(arg, "--core=max") == 0) {
      rlimit core{};
      if (getrlimit(RLIMIT_CORE, &core) != 0) die("getrlimit");
      setLimit(RLIMIT_CORE, core.rlim_max, "RLIMIT_CORE");
    } else if (std::strcmp(arg, "--drop-ipc-lock") == 0) {
      dropIpcLock();
    } else {
      std::fprintf(stderr, "launch: unknown option %s\n", arg);
      return 100;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "launch: no program given\n");
    return 100;
  }
  execv(argv[i + 1], argv + i + 1);
  die("execv");
}
