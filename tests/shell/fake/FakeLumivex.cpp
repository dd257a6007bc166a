// Stands in for bin/Lumivex in the service's end-to-end tests. It writes what it was
// started with into "$CASTAVEL_FAKE_RECORDS/<pid>.rec" (written under another name,
// then renamed, so a reader never sees half a record):
//   pid <n>
//   sid <session id>
//   cwd <current directory>
//   argc <n>
//   arg <bytes in hex>          one line per argument after argv[0]
//   fd <n> <link target>        one line per open descriptor
// Then it stays for $CASTAVEL_FAKE_LINGER_MS milliseconds (at most a minute), so a
// test can look at a player that outlives the service.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/TestText.h"

namespace {

using castavel::testsupport::Hex;

std::string LinkTarget(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

// Read before anything else is opened, so the listing shows only what was inherited.
std::string OpenDescriptors() {
  std::string lines;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "fd-listing-failed\n";
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    lines += "fd " + std::to_string(fd) + " " + LinkTarget(std::string("/proc/self/fd/") + entry->d_name) + "\n";
  }
  closedir(dir);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  std::string descriptors = OpenDescriptors();
  const char* dir = std::getenv("CASTAVEL_FAKE_RECORDS");
  if (dir == nullptr) return 2;

  std::string record = "pid " + std::to_string(getpid()) + "\n";
  record += "sid " + std::to_string(getsid(0)) + "\n";
  record += "cwd " + LinkTarget("/proc/self/cwd") + "\n";
  record += "argc " + std::to_string(argc) + "\n";
  for (int i = 1; i < argc; ++i) record += "arg " + Hex(argv[i]) + "\n";
  record += descriptors;

  std::string name = std::string(dir) + "/" + std::to_string(getpid());
  FILE* out = std::fopen((name + ".tmp").c_str(), "we");
  if (out == nullptr) return 3;
  bool written = std::fwrite(record.data(), 1, record.size(), out) == record.size();
  if (std::fclose(out) != 0 || !written) return 4;
  if (std::rename((name + ".tmp").c_str(), (name + ".rec").c_str()) != 0) return 5;

  if (const char* linger = std::getenv("CASTAVEL_FAKE_LINGER_MS")) {
    long ms = std::strtol(linger, nullptr, 10);
    if (ms > 60000) ms = 60000;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return 0;
}
