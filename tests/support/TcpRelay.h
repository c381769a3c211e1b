#pragma once
// A display reached over TCP without the server listening on the network: connections accepted
// on 127.0.0.1, at the X port of a free display number, are relayed to the server's own local
// socket by a thread of the test program.
//
//   quorvane::test::TcpRelay relay(display.Number());
//   setenv("DISPLAY", relay.Name().c_str(), 1);   // "127.0.0.1:N"
#include <atomic>
#include <string>
#include <thread>

namespace quorvane::test {

class TcpRelay {
 public:
  // Relays to /tmp/.X11-unix/X<displayNumber>; throws when no port could be had.
  explicit TcpRelay(int displayNumber);
  // Stops the thread and closes every relayed connection.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // The DISPLAY that reaches the server through the relay.
  std::string Name() const;

 private:
  void Run();

  std::string target_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace quorvane::test
