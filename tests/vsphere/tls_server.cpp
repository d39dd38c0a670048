/*
 * Runs a scripted HTTPS server on a loopback port for tests. The constructor writes a certificate,
 * binds a port and starts an acceptor thread, which gives each accepted connection a thread of its
 * own. That thread does the handshake, then reads requests in turn, records them and sends what
 * the current handler returns. mu_ guards the handler, the recorded requests, the descriptor and
 * thread lists and the stop flag. Stop must have joined the threads before the SSL context is
 * freed.
 */
#include "vsphere/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vmwp::testing {

namespace {

// Builds a P-256 key and a self-signed certificate, saves the certificate without its key as PEM,
// and returns a server context that the caller must free.
SSL_CTX* MakeContext(const std::vector<std::string>& sans, const std::string& cert_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The stored version counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::rand() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vmwp test server"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  std::string san;
  for (const auto& s : sans) {
    if (!san.empty()) san += ",";
    bool ip = !s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s.find(':') != std::string::npos);
    san += (ip ? "IP:" : "DNS:") + s;
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext) {
      // X509_add_ext stores a copy, so ext still has to be freed here.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  add(NID_basic_constraints, "critical,CA:TRUE");
  add(NID_key_usage, "critical,digitalSignature,keyCertSign");
  add(NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add(NID_subject_alt_name, san.c_str());
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());

  FILE* f = std::fopen(cert_file.c_str(), "w");
  if (f) {
    PEM_write_X509(f, x);
    std::fclose(f);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(x);
  EVP_PKEY_free(key);
  return ctx;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Writes `data`, in TLS records of at most `piece` bytes when `piece` is not 0.
bool WriteAll(SSL* ssl, const std::string& data, size_t piece = 0) {
  // With piece 3, eight bytes go out as writes of 3, 3 and 2.
  const size_t most = piece > 0 ? piece : size_t{1} << 20;
  size_t off = 0;
  while (off < data.size()) {
    int n = SSL_write(ssl, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, most)));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TlsServer::Reply TlsServer::Reply::Http(int status, const std::string& content_type, const std::string& body,
                                        const std::vector<std::pair<std::string, std::string>>& extra) {
  Reply r;
  // Content-Length is taken from the body, 10 for "no handler", so a client can find the end of
  // the answer while the connection stays open.
  r.raw = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + content_type +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : extra) r.raw += k + ": " + v + "\r\n";
  r.raw += "\r\n" + body;
  return r;
}

TlsServer::TlsServer(Options opts) {
  // Writes to a peer that went away must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/vmwp-tls-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  cert_file_ = dir_ + "/cert.pem";
  ctx_ = MakeContext(opts.sans, cert_file_);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  // Started last, because the loop uses the listening socket, the pipe and the context at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsServer::~TlsServer() {
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  // rmdir removes only an empty directory, so the certificate goes first.
  std::remove(cert_file_.c_str());
  ::rmdir(dir_.c_str());
}

void TlsServer::SetHandler(Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handler_ = std::move(h);
}

std::string TlsServer::URL(const std::string& path) const { return "https://" + HostPort() + path; }
std::string TlsServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<TlsServer::Request> TlsServer::Received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

void TlsServer::Stop() {
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown makes blocked reads in the connection threads fail but leaves the descriptors open;
    // each thread closes its own in finish.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char b = 1;
  (void)::write(wake_[1], &b, 1);
  // Once the acceptor has ended, no new thread can be added to conns_, so the swap below takes
  // them all.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns.swap(conns_);
  }
  // Joined without holding mu_, because a connection thread needs that lock in finish.
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TlsServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Holding the lock from the stop check to the thread start means Stop either sees this
    // connection in both lists or the connection is dropped here.
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsServer::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // SSL_free does not close a descriptor given by SSL_set_fd. Erasing and closing under one lock
  // keeps Stop from shutting down a number the system has already reused.
  auto finish = [&] {
    SSL_free(ssl);
    std::lock_guard<std::mutex> lk(mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    ::close(fd);
  };
  if (SSL_accept(ssl) <= 0) {
    ++handshake_failures_;
    ERR_clear_error();
    finish();
    return;
  }
  ++connections_;
  // Outlives a single request: bytes read past one body are the start of the next request.
  std::string buf;
  char chunk[16384];
  auto read_more = [&]() -> bool {
    int n = SSL_read(ssl, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        finish();
        return;
      }
    }
    Request req;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "POST /sdk HTTP/1.1" the spaces are at 4 and 9, so the method is "POST" and the target
    // the 4 characters from 5.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers[Lower(line.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // A client that sent Expect may hold its body back until told to continue, so reading on
    // without this answer could stall both sides.
    if (length > 0 && req.headers.count("expect") && buf.size() < length) {
      if (!WriteAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    while (buf.size() < length) {
      if (!read_more()) {
        finish();
        return;
      }
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    ++requests_;
    Handler h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      received_.push_back(req);
      // Copied so that the handler runs without the lock: it may call Received or SetHandler
      // itself, and a slow one does not hold up other connections.
      h = handler_;
    }
    Reply r = h ? h(req) : Reply::Http(404, "text/plain", "no handler");
    if (!WriteAll(ssl, r.raw, r.piece)) break;
    if (r.hang) {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return stopping_; });
      break;
    }
    if (r.close) break;
  }
  finish();
}

}  // namespace vmwp::testing
