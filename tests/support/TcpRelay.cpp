/*
 * Bridges TCP clients on the loopback address to an X server's local socket, copying bytes both
 * ways without interpreting them. The constructor binds a port, then starts one thread that runs a
 * poll loop over the wake pipe, the listener and both ends of each connection. That thread alone
 * owns the connection pairs, so they need no lock. The destructor wakes the loop through the pipe
 * and joins it before closing the shared descriptors.
 */
#include "tests/support/TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvane::test {
namespace {

constexpr int kXPortBase = 6000;

// A write may take only part of the data, so this loops until all of it is gone; an interrupted
// write is retried.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int ConnectLocal(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero from the initialisation, so
  // the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpRelay::TcpRelay(int displayNumber)
    : target_("/tmp/.X11-unix/X" + std::to_string(displayNumber)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The first free X port above the numbers that local servers take, as -displayfd finds one.
  for (int number = 100; number < 1000 && port_ == 0; ++number) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(kXPortBase + number));
    // A failed bind leaves the socket unbound, so the same one can try the next number: 100 means
    // port 6100.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      port_ = kXPortBase + number;
  }
  if (port_ == 0 || listen(listener_, 8) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(listener_);
    throw std::runtime_error("no X port free on 127.0.0.1 for the relay");
  }
  // Started last, since Run() uses the listener and the pipe at once.
  thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  const char stop = 's';
  (void)!write(wake_[1], &stop, 1);
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  close(listener_);
}

std::string TcpRelay::Name() const {
  return "127.0.0.1:" + std::to_string(port_ - kXPortBase);
}

void TcpRelay::Run() {
  // Each relayed connection is a pair: the client's TCP socket and the server's local one.
  std::vector<std::pair<int, int>> pairs;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // Rebuilt each round: slots 0 and 1 are fixed, and pair i takes slots 2 + 2i and 3 + 2i.
    std::vector<pollfd> polled = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [client, server] : pairs) {
      polled.push_back({client, POLLIN, 0});
      polled.push_back({server, POLLIN, 0});
    }
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled[0].revents) break;
    // A connection accepted now was not polled yet: it joins at the next round.
    const std::size_t polledPairs = pairs.size();
    if (polled[1].revents & POLLIN) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int server = ConnectLocal(target_);
        if (server >= 0)
          pairs.emplace_back(client, server);
        else
          close(client);
      }
    }
    std::vector<std::pair<int, int>> open;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto [client, server] = pairs[i];
      bool alive = true;
      for (int side = 0; side < 2 && alive && i < polledPairs; ++side) {
        // For pair 1, the server's side is 2 + 2 + 1 = slot 5.
        const pollfd& p = polled[2 + 2 * i + side];
        // Hang-ups and errors also go on to read(), whose result then ends the pair.
        if (!p.revents) continue;
        const int from = side == 0 ? client : server, to = side == 0 ? server : client;
        const ssize_t n = read(from, buffer.data(), buffer.size());
        // End of stream on either side closes both.
        alive = n > 0 && WriteAll(to, buffer.data(), static_cast<std::size_t>(n));
      }
      if (alive) {
        open.push_back(pairs[i]);
      } else {
        close(client);
        close(server);
      }
    }
    pairs = std::move(open);
  }
  for (const auto& [client, server] : pairs) {
    close(client);
    close(server);
  }
}

}  // namespace quorvane::test
