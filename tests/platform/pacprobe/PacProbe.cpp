// The script's program with a probe: once confined, it tries what the job's probe names, then
// runs the script as kovrax-pac does. Anything the confinement forbids ends it first.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/PacEngineChild.h"

namespace {

void Probe(const char* what) {
  auto is = [what](const char* name) { return std::strcmp(what, name) == 0; };
  if (is("open a file")) open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  if (is("open a file at")) openat(AT_FDCWD, "/etc/hostname", O_RDONLY | O_CLOEXEC);
  if (is("create a file")) creat("/tmp/kovrax-pac-probe", 0600);
  if (is("network socket")) socket(AF_INET, SOCK_STREAM, 0);
  if (is("local socket")) socket(AF_UNIX, SOCK_STREAM, 0);
  if (is("write to standard error")) [[maybe_unused]]
    const ssize_t n = write(2, "x", 1);
  if (is("read standard input")) {
    char c;
    [[maybe_unused]] const ssize_t n = read(1, &c, 1);
  }
  if (is("start a program")) execl("/bin/true", "true", static_cast<char*>(nullptr));
  if (is("fork")) fork();
  if (is("executable memory")) mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (is("signal the agent")) kill(getppid(), SIGTERM);
  // A fetched script's frame, to stretch its time; nothing was to be fetched.
  if (is("claim a fetch")) [[maybe_unused]]
    const ssize_t n = write(0, "L\0\0\0\0", 5);
  // Questions without end, answers never read: the agent's replies fill the channel.
  if (is("ask without reading"))
    while (write(0, "M\0\0\0\0", 5) == 5) {
    }
}

}  // namespace

int main() { return kovrax::PacScriptMain(Probe); }
