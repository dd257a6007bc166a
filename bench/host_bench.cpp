// A web host with a status-like handler, for load tools: GET /bin/player/status.do
// answers "closed" as the service does while no player runs. Listens on 127.0.0.1 and
// the port given ("0" lets the OS pick), prints "listening on <port>" once it accepts
// connections, and runs until SIGINT or SIGTERM.
//
// Usage: castavel_host_bench <port>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "web/Vantoril.h"

using namespace castavel;

namespace {

class TStatusItem : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void DoGet(TRequest&, TResponse& response) override { response.Write("closed"); }
};

class TPlayerGroup : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void Initialize() override { RegisterItem<TStatusItem>(*this, "status.do"); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  // Only the waiting thread takes the stop signals; the host's threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char pattern[] = "/tmp/castavel-host-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = std::string(pattern) + "/";
  // The event log goes to the discard port; the data directories stay in the scratch dir.
  std::ofstream(dir + "home.xml", std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<home>\r\n  <linux>\r\n    <quellan>" << dir
      << "linux</quellan>\r\n  </linux>\r\n  <log protocol=\"UDP\" port=\"9\" host=\"127.0.0.1\">{open}</log>\r\n"
         "</home>\r\n";

  int status = 0;
  {
    auto home = std::make_unique<THome>(dir);
    RegisterItem<TPlayerGroup>(*home->Linux->Root, "player");
    home->Linux->SetPrefix("/bin");
    home->Server->SetLocalHost("127.0.0.1");
    home->Listen(argv[1]);
    if (!home->Server->Active()) {
      std::fprintf(stderr, "cannot listen on port %s\n", argv[1]);
      status = 1;
    } else {
      std::printf("listening on %d\n", home->Server->BoundPort());
      std::fflush(stdout);
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      home->Stop();
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return status;
}
