// Connections per second through TServerSocket: each connection sends a small request
// head, the handler reads it line by line and answers a fixed tiny response, then the
// connection closes, as in the web host. The same client load also runs against a bare
// single-threaded accept loop, for scale.
//
// Usage: castavel_server_bench [seconds per run, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/USockets.h"
#include "tests/support/Loopback.h"

using namespace castavel;
using Clock = std::chrono::steady_clock;

namespace {

const char kRequest[] = "GET /bin/player/status.do HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\n\r\n";
const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nplaying";

using testsupport::ConnectTo;
using testsupport::LocalPortOf;
using testsupport::Loopback;
using testsupport::SendAll;

// One request/answer cycle; false when anything failed.
bool OneConnection(int port) {
  int fd = ConnectTo(port, 5000);
  if (fd == -1) return false;
  bool ok = SendAll(fd, std::string_view(kRequest, sizeof kRequest - 1));
  size_t got = 0;
  char buffer[512];
  for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
    if (n < 0) ok = false;
    else got += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok && got == sizeof kAnswer - 1;
}

struct Figures {
  double per_second = 0;
  long failures = 0;
};

Figures Drive(int port, int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (OneConnection(port)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(done.load()) / elapsed, failed.load()};
}

// The reference: accept, read the head, answer, close, all on one thread.
class BareServer {
 public:
  BareServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = Loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 5);
    port_ = LocalPortOf(listen_fd_);
    thread_ = std::thread([this] { Run(); });
  }
  ~BareServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd == -1) continue;
      std::string head;
      char buffer[512];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 1000) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;

  TServerSocket server;
  server.OnAccept = [](TCustomServerSocket&, TCustomWinSocket& client) {
    // What the web host does with a head: wait, then read lines up to the empty one.
    while (client.WaitReadable(1000)) {
      if (client.ReadLine("\r\n").empty()) break;
    }
    client.SendText(std::string_view(kAnswer, sizeof kAnswer - 1));
    client.Close();
  };
  server.SetLocalHost("127.0.0.1");
  server.SetLocalPort("0");
  server.Open();
  if (!server.Listening()) {
    std::fprintf(stderr, "server socket did not listen\n");
    return 1;
  }
  BareServer bare;

  std::printf("%-32s %8s %14s %9s\n", "server", "clients", "connections/s", "failures");
  for (int clients : {1, 4, 8}) {
    Figures ours = Drive(server.BoundPort(), clients, seconds);
    std::printf("%-32s %8d %14.0f %9ld\n", "TServerSocket (10 workers)", clients, ours.per_second, ours.failures);
    Figures reference = Drive(bare.Port(), clients, seconds);
    std::printf("%-32s %8d %14.0f %9ld\n", "bare accept loop (1 thread)", clients, reference.per_second,
                reference.failures);
  }
  server.Close();
  return 0;
}
