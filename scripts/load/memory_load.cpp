// A process that keeps taking fresh memory, as a busy neighbour does: it maps 64 MiB, writes
// one byte to every page (so that the kernel has to find and zero each one), unmaps it, and
// starts again, until it is killed or its parent ends. Its one argument is the pid of the
// parent that starts it: a parent that has already ended by the time the loader looks is told
// by the pid the loader now has as its parent, whatever process took it over (pid 1, or a
// subreaper such as a container's or a session's init), and the loader does not start.
#include <sys/mman.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: memory_load PARENT_PID\n");
    return 2;
  }
  const long parent = std::strtol(argv[1], nullptr, 10);
  // Ends with the script that started it, whatever way that script ends; a script that ended
  // before the request was made is no longer this process's parent.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;
  constexpr std::size_t SIZE = std::size_t{64} << 20;
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t step = page > 0 ? static_cast<std::size_t>(page) : 4096;
  for (;;) {
    void* region = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
      std::perror("memory_load: mmap");
      sleep(1);
      continue;
    }
    auto* bytes = static_cast<volatile unsigned char*>(region);
    for (std::size_t at = 0; at < SIZE; at += step) bytes[at] = 1;
    munmap(region, SIZE);
  }
}
