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
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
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

// Received body bytes. With a Content-Length the body is reserved once. Otherwise (chunked or
// compressed answers) the first 64 KiB grow in the body itself, from a few KiB: most answers are
// that small and take one allocation. Anything beyond is gathered in blocks of 1 MiB mapped
// straight from the system and joined once at the end, so a large answer is never copied by
// repeated doubling, and an answer abandoned on the way (past its bound or the answer budget: a
// gzip bomb) gives its memory back to the system at once instead of leaving it in the
// allocator's heaps, where it would stay resident.
struct BodySink {
  static constexpr size_t kInBody = 64 << 10;  // grown in the body itself
  static constexpr size_t kFirst = 4 << 10;    // a SOAP answer without content
  static constexpr size_t kBlock = 1 << 20;    // one mapped block
  struct Block {
    char* data = nullptr;
    size_t used = 0;
  };
  std::string* body = nullptr;
  std::vector<Block> blocks;
  size_t block_bytes = 0;

  BodySink() = default;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink() { Drop(); }

  // False when the system has no memory for another block (nothing is kept then).
  [[nodiscard]] bool Append(const char* data, size_t n) {
    if (blocks.empty()) {
      const size_t want = body->size() + n;
      if (want <= body->capacity()) {
        body->append(data, n);
        return true;
      }
      if (want <= kInBody) {
        body->reserve(std::max({want, 2 * body->capacity(), kFirst}));
        body->append(data, n);
        return true;
      }
    }
    while (n > 0) {
      if (blocks.empty() || blocks.back().used == kBlock) {
        void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        blocks.push_back(Block{static_cast<char*>(p), 0});
      }
      Block& b = blocks.back();
      const size_t take = std::min(n, kBlock - b.used);
      std::memcpy(b.data + b.used, data, take);
      b.used += take;
      block_bytes += take;
      data += take;
      n -= take;
    }
    return true;
  }
  void Finish() {
    if (blocks.empty()) return;
    body->reserve(body->size() + block_bytes);
    for (Block& b : blocks) body->append(b.data, b.used);
    Drop();
  }
  // Unmaps every block.
  void Drop() {
    for (Block& b : blocks) ::munmap(b.data, kBlock);
    blocks.clear();
    block_bytes = 0;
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
