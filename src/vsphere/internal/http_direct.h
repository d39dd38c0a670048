// Internal: the pieces of the OpenSSL-based transport (http_curl.cpp, http_direct.cpp).
//
// Requests go straight to their server over keep-alive HTTP/1.1 connections of our own
// (`DirectTransport`), unless the environment names a proxy: those requests go through libcurl,
// which speaks the proxy protocols. A direct exchange on an open connection costs a write and
// usually one read: the socket is blocking with a short receive limit (so that cancellation and
// deadlines are noticed), and TLS reads ahead whole records.
//
// Thread-safety: DirectTransport is safe for concurrent requests; a connection serves one
// request at a time and goes back to the idle pool after it.
#pragma once

#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "vsphere/http.h"

namespace vmwp::vsphere::detail {

// The trust roots of every verified connection, built once and shared by all of them: the
// system's roots (looked up by hash in OpenSSL's default directory when a chain needs them)
// plus those named by SSL_CERT_FILE and SSL_CERT_DIR, which add to the system's. Rebuilt when
// those variables change. The caller owns one reference to the result (null when out of memory).
X509_STORE* SharedTrustStore();

// True when the environment names a proxy (https_proxy, http_proxy, all_proxy, in either case):
// such requests are left to libcurl, which also applies no_proxy.
bool ProxyInEnvironment();

// "256 MiB", "1 MiB", or bytes below one MiB.
std::string HumanSize(size_t n);

// Received body bytes. With a Content-Length the body is reserved once. Otherwise (chunked
// answers) the first 64 KiB grow in the body itself, from a few KiB: most answers are that small
// and take one allocation. Anything beyond is gathered in 64 KiB blocks and joined once at the
// end, so a large answer is never copied by repeated doubling nor held with twice its size in
// spare capacity.
struct BodySink {
  static constexpr size_t kBlock = 64 << 10;  // below the C library's mmap threshold: reused memory
  static constexpr size_t kFirst = 4 << 10;   // a SOAP answer without content
  std::string* body = nullptr;
  std::vector<std::string> blocks;
  size_t block_bytes = 0;

  void Append(const char* data, size_t n) {
    if (blocks.empty()) {
      const size_t want = body->size() + n;
      if (want <= body->capacity()) {
        body->append(data, n);
        return;
      }
      if (want <= kBlock) {
        body->reserve(std::max({want, 2 * body->capacity(), kFirst}));
        body->append(data, n);
        return;
      }
    }
    while (n > 0) {
      if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
        blocks.emplace_back();
        blocks.back().reserve(kBlock);
      }
      std::string& b = blocks.back();
      size_t take = std::min(n, b.capacity() - b.size());
      b.append(data, take);
      block_bytes += take;
      data += take;
      n -= take;
    }
  }
  void Finish() {
    if (blocks.empty()) return;
    body->reserve(body->size() + block_bytes);
    for (auto& b : blocks) {
      body->append(b);
      std::string().swap(b);
    }
    blocks.clear();
  }
};

// Keep-alive HTTP/1.1 (over TLS for https URLs) straight to the server.
class DirectTransport {
 public:
  explicit DirectTransport(const HttpOptions& options);
  ~DirectTransport();
  DirectTransport(const DirectTransport&) = delete;
  DirectTransport& operator=(const DirectTransport&) = delete;

  // Performs `req` within `total`. Errors read "METHOD "url": reason" (`url` is the redacted
  // URL); cancellation wraps ErrContextCanceled. A request on a reused connection that the
  // server had closed meanwhile (nothing of an answer arrived) is sent once more on a new one.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req, Duration total, const std::string& url);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vmwp::vsphere::detail
