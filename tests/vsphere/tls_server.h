// Test helper: a small HTTPS server on 127.0.0.1 with a fresh self-signed ECDSA certificate,
// answering each request with whatever the test's handler scripts (well-formed answers, HTML
// error pages, garbage, a connection closed in the middle of a body, or no answer at all).
//
//   TlsServer srv({.sans = {"localhost"}});
//   srv.SetHandler([](const TlsServer::Request& r) { return TlsServer::Reply::Http(200, "text/xml", body); });
//   srv.URL("/sdk");   // https://127.0.0.1:PORT/sdk
//
// Thread-safety: SetHandler and the counters may be used from any thread; each connection is
// served by a thread of its own, joined by Stop() / the destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vmwp::testing {

class TlsServer {
 public:
  struct Options {
    // Subject alternative names: IP addresses or DNS names.
    std::vector<std::string> sans = {"127.0.0.1", "localhost"};
  };

  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  struct Reply {
    std::string raw;          // bytes written as they stand (status line, headers, body)
    bool hang = false;        // after writing, keep the connection open and silent until Stop
    bool close = false;       // close the connection after writing
    size_t piece = 0;         // when not 0: written in TLS records of at most this many bytes
    static Reply Http(int status, const std::string& content_type, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& extra = {});
  };

  using Handler = std::function<Reply(const Request&)>;

  explicit TlsServer(Options opts);
  TlsServer() : TlsServer(Options{}) {}
  ~TlsServer();

  void SetHandler(Handler h);
  // https://127.0.0.1:PORT<path>
  std::string URL(const std::string& path = "/") const;
  std::string HostPort() const;
  int Port() const { return port_; }
  const std::string& CertFile() const { return cert_file_; }

  int Connections() const { return connections_.load(); }
  int Requests() const { return requests_.load(); }
  int HandshakeFailures() const { return handshake_failures_.load(); }
  std::vector<Request> Received() const;

  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::string dir_, cert_file_;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<Request> received_;
  std::atomic<int> connections_{0}, requests_{0}, handshake_failures_{0};
};

}  // namespace vmwp::testing
