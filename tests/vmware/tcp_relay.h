// Test helper: a TCP relay on 127.0.0.1 that forwards every connection to a target port and
// counts the connections it accepted, to see how many connections (and so TLS handshakes) a
// client opens towards a server.
//
//   auto relay = TcpRelay::Start();          // listens at once; the port is known
//   ... start the server, then:
//   relay->SetTarget(server_port);
//   ... client talks to relay->HostPort() ...
//   relay->Accepted();
//
// The destructor closes every connection and joins every thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vmwp::testing {

class TcpRelay {
 public:
  static std::unique_ptr<TcpRelay> Start() {
    std::unique_ptr<TcpRelay> r(new TcpRelay());
    r->listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (r->listen_ < 0 || bind(r->listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(r->listen_, 64) != 0 || pipe(r->wake_) != 0) {
      return nullptr;
    }
    socklen_t len = sizeof a;
    getsockname(r->listen_, reinterpret_cast<sockaddr*>(&a), &len);
    r->port_ = ntohs(a.sin_port);
    r->acceptor_ = std::thread([p = r.get()] { p->acceptLoop(); });
    return r;
  }

  ~TcpRelay() {
    stop_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard<std::mutex> lk(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    for (int fd : {listen_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetTarget(int port) { target_ = port; }
  int Accepted() const { return accepted_.load(); }

 private:
  TcpRelay() = default;

  void acceptLoop() {
    while (!stop_) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_.load()));
      if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        if (s >= 0) close(s);
        continue;
      }
      std::lock_guard<std::mutex> lk(mu_);
      pumps_.emplace_back([this, c, s] { pump(c, s); });
    }
  }

  // Copies bytes both ways until both directions have ended or the relay stops.
  void pump(int a, int b) {
    bool open_ab = true, open_ba = true;
    char buf[16384];
    while (!stop_ && (open_ab || open_ba)) {
      pollfd p[3] = {{a, static_cast<short>(open_ab ? POLLIN : 0), 0},
                     {b, static_cast<short>(open_ba ? POLLIN : 0), 0},
                     {wake_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) continue;
      if (p[2].revents) break;
      auto move = [&](int from, int to, bool& open) {
        ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          shutdown(to, SHUT_WR);
          return;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            return;
          }
          off += w;
        }
      };
      if (open_ab && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) move(a, b, open_ab);
      if (open_ba && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) move(b, a, open_ba);
    }
    close(a);
    close(b);
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> target_{0};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

}  // namespace vmwp::testing
