// The pieces every OpenSSL-based exchange shares. See internal/http_wire.h.
#include "vsphere/internal/http_wire.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <algorithm>
#include <limits>

#include "common/runtime/ascii.h"
#include "common/runtime/format.h"
#include "vsphere/internal/scrub.h"

namespace vmwp::vsphere::detail {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Only successful lookups are stored, so a name that failed is looked up again on the next call.
constexpr Duration kDnsCacheFor = std::chrono::seconds(60);
constexpr uint32_t kHeaderLimit = 64 << 10;

// A socket BIO of our own: send() with MSG_NOSIGNAL (a peer that has gone must give an error,
// not a signal), and errno kept for the error text.
int BioWrite(BIO* b, const char* data, int n) {
  // Whoever creates the BIO must set its data to a SocketEnd before the first read or write;
  // BioCreate does not.
  auto* c = static_cast<SocketEnd*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(c->fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r >= 0) return static_cast<int>(r);
  c->lastErrno = errno;
  // The retry flag makes SSL_get_error say WANT_WRITE. Without it a full socket buffer would look
  // like a broken connection.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int BioRead(BIO* b, char* data, int n) {
  auto* c = static_cast<SocketEnd*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(c->fd, data, static_cast<size_t>(n), 0);
  if (r >= 0) {
    // Zero bytes means the peer closed in good order. The stored 0 is what Errno words as
    // "connection closed" and TransferFailure takes as the end of the stream.
    if (r == 0) c->lastErrno = 0;
    return static_cast<int>(r);
  }
  c->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

// OpenSSL flushes the BIO during the handshake and needs a success answer, though nothing is
// buffered here. 0 tells it that a command is not supported.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, even with several threads calling. A failed allocation is kept too,
  // so later calls also return null.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vmwp socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// The order matters: SSL_shutdown still writes through the BIO to fd, so fd is closed last. The
// BIO has no destroy callback, so SSL_free leaves fd open.
TlsSocket::~TlsSocket() {
  if (ssl != nullptr) {
    if (closeNotify) {
      ERR_clear_error();
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);  // frees the BIO too
  }
  if (fd >= 0) ::close(fd);
  // The OpenSSL error queue belongs to the thread. Anything left in it would be taken for the
  // cause of the next connection's failure.
  ERR_clear_error();
}

std::string Errno(int e) { return e == 0 ? std::string("connection closed") : std::string(std::strerror(e)); }

// Takes the bare form only: "::1" is a literal, "[::1]" is not.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string Base64(std::string_view in) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes. Five
  // bytes give 4 * 2 + 1 = 9, and the resize below cuts that to 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string PortOf(const Url& url) {
  std::string port;
  const std::string& hp = url.Host;
  auto colon = hp.rfind(':');
  auto bracket = hp.rfind(']');
  // A colon counts only after the closing bracket: "[::1]:8443" gives 8443, while "[::1]" falls
  // through to the default port. An IPv6 host must therefore come in brackets.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) port = hp.substr(colon + 1);
  if (port.empty()) port = url.Scheme != "http" ? "443" : "80";
  return port;
}

// --- TLS -------------------------------------------------------------------------------------

SSL_CTX* NewTlsContext(X509_STORE* store) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (c == nullptr) {
    // The caller's reference to the store is used up on this path as well, so the caller must not
    // free it after a failure.
    if (store != nullptr) X509_STORE_free(store);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // A peer that drops the connection without close_notify then reads as an ordinary end of stream,
  // not as a protocol error.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // One recv may take in more than the current record. Those bytes sit inside OpenSSL where poll
  // cannot see them, which is why StillOpen asks SSL_has_pending.
  SSL_CTX_set_read_ahead(c, 1);
  // A kept connection gives its record buffers back while it waits (about 35 KiB each): the
  // plugin keeps connections to many servers and uses most of them now and then.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (store != nullptr) {
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // A trusted certificate is trusted as it is, even when it is not a root (a server's own
    // certificate added to the trusted bundle), as libcurl does.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(c, store);  // takes the reference
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  return c;
}

TlsContexts::~TlsContexts() {
  if (verified_ != nullptr) SSL_CTX_free(verified_);
  if (unverified_ != nullptr) SSL_CTX_free(unverified_);
}

// The caller gets a reference of its own and must release it with SSL_CTX_free. Null means that no
// context could be made; a missing trust store never falls back to the unverified context.
SSL_CTX* TlsContexts::Get(bool insecure) {
  std::lock_guard<std::mutex> lk(mu_);
  if (insecure) {
    if (unverified_ == nullptr) unverified_ = NewTlsContext(nullptr);
    if (unverified_ != nullptr) SSL_CTX_up_ref(unverified_);
    return unverified_;
  }
  X509_STORE* store = SharedTrustStore();
  if (store == nullptr) return nullptr;
  // Comparing addresses is enough: verified_ holds a reference to the old store, so a new store
  // cannot turn up at the same address. verifiedStore_ itself owns nothing.
  if (verified_ == nullptr || store != verifiedStore_) {
    SSL_CTX* c = NewTlsContext(store);
    if (c == nullptr) return nullptr;
    if (verified_ != nullptr) SSL_CTX_free(verified_);  // connections hold their own references
    verified_ = c;
    verifiedStore_ = store;
  } else {
    // NewTlsContext would have taken over this reference; when the context is reused it has to be
    // given back here.
    X509_STORE_free(store);
  }
  SSL_CTX_up_ref(verified_);
  return verified_;
}

void TuneSocket(int fd, Duration keep_alive) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count();
  // The cast drops fractions, so 500 ms becomes 0, which the kernel rejects. One second is the
  // least that is set.
  int idleSecs = static_cast<int>(std::max<long long>(1, secs));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSecs, sizeof(idleSecs));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idleSecs, sizeof(idleSecs));
}

// Must run before the handshake, which sends the server name and checks the certificate against
// the host set here.
void SetPeerCheck(SSL* ssl, const std::string& host, bool insecure) {
  const bool ip = IsIpLiteral(host);
  // The server name extension does not allow IP addresses. It is sent for insecure connections
  // too, since a server may choose its certificate by it.
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (insecure) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A star must stand for a whole label: "*.lab.local" can match, "esx*.lab.local" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
  }
}

std::string HandshakeFailure(SSL* ssl, int err, int last_errno) {
  long verify = SSL_get_verify_result(ssl);
  // Checked first because the error queue would only say that verification failed, while this
  // result says why.
  if (verify != X509_V_OK) return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify);
  // With an empty queue the fault lies in the socket, and only the errno kept by the BIO functions
  // can explain it.
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return "TLS handshake failed: " + Errno(last_errno);
  const char* why = ERR_reason_error_string(ERR_peek_last_error());
  return std::string("TLS handshake failed: ") + (why ? why : "unknown error");
}

// Sorts the verify result into fixed fault codes. Empty means the certificate was not the problem;
// results without a case of their own become kCertRefused.
std::string CertificateFault(SSL* ssl) {
  switch (SSL_get_verify_result(ssl)) {
    case X509_V_OK:
      return {};
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return std::string(kCertSelfSigned);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return std::string(kCertUnknownIssuer);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return std::string(kCertExpired);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return std::string(kCertNotYetValid);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return std::string(kCertNameMismatch);
    default:
      return std::string(kCertRefused);
  }
}

std::string TransferFailure(bool receive, int err, int last_errno) {
  const char* what = receive ? "receive failed: " : "send failed: ";
  // Relies on the queue having been empty before the SSL call; a stale entry would be reported in
  // place of the socket error.
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (receive && last_errno == 0) return {};  // closed without a goodbye: the end of the stream
    return what + Errno(last_errno);
  }
  const char* r = ERR_reason_error_string(ERR_peek_last_error());
  return std::string(what) + (r ? r : "TLS error");
}

// Meant for an idle connection, on which nothing should arrive. Waiting bytes, an end of stream
// (0) and a socket error all give false; only "nothing to read yet" gives true. MSG_PEEK leaves
// any byte in place.
bool StillOpen(SSL* ssl, int fd) {
  if (ssl != nullptr && SSL_has_pending(ssl)) return false;
  char b;
  ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// --- Names -----------------------------------------------------------------------------------

bool DnsCache::Cached(const std::string& host, const std::string& port, Resolved& out) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = dns_.find(host + ' ' + port);
  // An expired entry stays in the map until Resolve overwrites it or clears the map.
  if (it == dns_.end() || Clock::now() >= it->second.until) return false;
  out = it->second;
  return true;
}

// The lock is not held during getaddrinfo, so a slow lookup does not block other hosts. Two
// threads that miss together both look up, and the later one's answer stays.
bool DnsCache::Resolve(const std::string& host, const std::string& port, Resolved& out, std::string& reason) {
  if (Cached(host, port, out)) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = IsIpLiteral(host) ? AI_NUMERICHOST : 0;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    reason = Sprintf("cannot resolve host name %q: %s", host, rc == EAI_SYSTEM ? Errno(errno) : gai_strerror(rc));
    return false;
  }
  out = Resolved{};
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out.addrs.push_back(ss);
    // addrs and lens run in parallel: entry i of one belongs to entry i of the other.
    out.lens.push_back(a->ai_addrlen);
  }
  ::freeaddrinfo(res);
  if (out.addrs.empty()) {
    reason = Sprintf("cannot resolve host name %q: no address", host);
    return false;
  }
  out.until = Clock::now() + kDnsCacheFor;
  std::lock_guard<std::mutex> lk(mu_);
  // A simple bound: the map reaches at most 1001 entries, then starts again from empty.
  if (dns_.size() > 1000) dns_.clear();
  dns_[host + ' ' + port] = out;
  return true;
}

// --- The request -----------------------------------------------------------------------------

void BuildRequest(const HttpRequest& req, const std::string& user_agent, std::string& tx) {
  // Header names are compared without regard to case, so a caller's "host" replaces the default
  // Host line instead of doubling it.
  auto has = [&](std::string_view name) {
    for (const auto& [k, v] : req.Headers) {
      if (EqualFold(k, name)) return true;
    }
    return false;
  };
  tx.clear();
  tx.reserve(512 + req.Body.size());
  tx += req.Method;
  tx += ' ';
  tx += req.URL.Path.empty() ? "/" : req.URL.Path;
  if (!req.URL.Query.empty()) {
    tx += '?';
    tx += req.URL.Query;
  }
  tx += " HTTP/1.1\r\n";
  if (!has("Host")) tx += "Host: " + req.URL.Host + "\r\n";
  if (!has("User-Agent")) tx += "User-Agent: " + user_agent + "\r\n";
  if (!has("Accept")) tx += "Accept: */*\r\n";
  // Offers only what BodyTarget can unpack.
  if (!has("Accept-Encoding")) tx += "Accept-Encoding: gzip\r\n";
  if (req.URL.HasUserInfo && !has("Authorization")) {
    tx += "Authorization: Basic " + Base64(req.URL.User + ":" + req.URL.Password) + "\r\n";
  }
  // A POST without a body still sends "Content-Length: 0"; a GET without one sends no length.
  if ((req.Method == "POST" || !req.Body.empty()) && !has("Content-Length")) {
    tx += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
  }
  for (const auto& [k, v] : req.Headers) {
    tx += k;
    tx += ": ";
    tx += v;
    tx += "\r\n";
  }
  tx += "\r\n";
  tx += req.Body;
}

// --- The answer ------------------------------------------------------------------------------

BodyTarget::~BodyTarget() {
  if (inflating) inflateEnd(&z);
}

void BodyTarget::Begin(std::string_view encoding, const boost::optional<std::uint64_t>& length) {
  if (EqualFold(encoding, "gzip") || EqualFold(encoding, "x-gzip") || EqualFold(encoding, "deflate")) {
    // 15 + 32: a zlib or gzip header, whichever the stream has.
    if (inflateInit2(&z, 15 + 32) == Z_OK) {
      inflating = true;
      out = std::make_unique<char[]>(kInflateChunk);
    }
    return;
  }
  // The announced length is used only up to max, so a huge claim reserves nothing. For compressed
  // answers it counts packed bytes and says little about the final size.
  if (length && *length > 0 && *length <= max && sink.body->empty()) sink.body->reserve(static_cast<size_t>(*length));
}

bool BodyTarget::Keep(const char* data, size_t n) {
  // received never exceeds max, so the subtraction cannot wrap, as received + n could. With max
  // 100 and 90 received, 11 more bytes are refused and 10 are kept.
  if (n > max - received) {
    tooLarge = true;
    return false;
  }
  if (!charge.Add(n)) {
    overBudget = true;
    return false;
  }
  received += n;
  if (!sink.Append(data, n)) {
    outOfMemory = true;
    return false;
  }
  return true;
}

// Pieces may be cut anywhere, as z carries the state from call to call. On false, one of the
// target's failure fields is set for ParseFailure to read.
bool BodyTarget::Put(const char* data, size_t n) {
  if (!inflating) return Keep(data, n);
  if (inflateDone) return true;  // anything after the end of the stream is ignored
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(n);
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.get());
    z.avail_out = static_cast<uInt>(kInflateChunk);
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = kInflateChunk - z.avail_out;
    // Stored before rc is looked at, because the last bytes come together with Z_STREAM_END.
    // Checking chunk by chunk also stops a small input that unpacks to more than max.
    if (produced > 0 && !Keep(out.get(), produced)) return false;
    if (rc == Z_STREAM_END) {
      inflateDone = true;
      return true;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      badEncoding = z.msg ? z.msg : "invalid compressed data";
      return false;
    }
    // Room left in the output means inflate holds nothing back. A full buffer may hide more, so
    // the loop goes round again even with no input left.
    if (z.avail_in == 0 && z.avail_out != 0) return true;
    // That extra round found nothing: Z_BUF_ERROR here means no progress, not bad data.
    if (rc == Z_BUF_ERROR && produced == 0) return true;
  }
}

bool BodyTarget::End() {
  // An answer that names an encoding but has no body at all, as for HEAD, is not a truncated
  // stream.
  if (inflating && !inflateDone && received + z.total_in > 0) {
    badEncoding = "compressed answer ends early";
    return false;
  }
  sink.Finish();
  return true;
}

void TargetBody::reader::init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
  value_.target->Begin(encoding_(), length);
  ec = {};
}

void TargetBody::reader::finish(boost::beast::error_code& ec) {
  if (value_.target->End()) {
    ec = {};
  } else {
    // The code only makes the parser stop; ParseFailure takes the real reason from the target.
    ec = http::error::body_limit;
  }
}

void PrepareParser(Parser& p, BodyTarget& target, const HttpRequest& req) {
  // Lets one put call go on from the header into the body.
  p.eager(true);
  p.header_limit(kHeaderLimit);
  // No bound on the wire (the target bounds the decoded body). Not boost::none: Boost 1.74
  // compares a length with an empty limit as larger.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  // The parser does not own the target, which must outlive it.
  p.get().body().target = &target;
  // An answer to HEAD may give a Content-Length with no body behind it, and the parser would wait
  // for those bytes.
  if (req.Method == "HEAD") p.skip(true);
}

void TakeHead(const Parser& p, HttpResponse& resp) {
  const auto& msg = p.get();
  const int code = msg.result_int();
  resp.StatusCode = code;
  std::string why(msg.reason());
  // The reason phrase may be empty on the wire; a code StatusText does not know either leaves just
  // the number.
  if (why.empty()) why = std::string(StatusText(code));
  resp.Status = std::to_string(code);
  if (!why.empty()) resp.Status += " " + why;
  resp.Headers.clear();
  for (const auto& f : msg) resp.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

std::string ParseFailure(const boost::beast::error_code& ec, const BodyTarget& target) {
  // The target's own findings come first, since ec holds at best a general code for them.
  if (target.tooLarge) return Sprintf("answer larger than %s after decompression", HumanSize(target.max));
  if (target.overBudget) return AnswerBudget::ExhaustedReason(*target.budget);
  if (target.outOfMemory) return "no memory for the answer";
  if (!target.badEncoding.empty()) return "cannot decompress the answer: " + target.badEncoding;
  return "malformed HTTP answer (" + ec.message() + ")";
}

Error RequestFailure(const HttpRequest& req, const std::string& url, Step s, std::string reason,
                     std::string fault) {
  // Wrapped so that callers can recognise a cancellation; reason and fault are dropped.
  if (s == Step::kCancelled) return Wrap(ErrContextCanceled, Sprintf("%s %q", req.Method, url));
  if (s == Step::kTimedOut && reason.empty()) reason = "request timed out";
  // A reason of "connect" becomes "request timed out (connect)"; one that already says "timed out"
  // stays as it is.
  if (s == Step::kTimedOut && reason.find("timed out") == std::string::npos) reason = "request timed out (" + reason + ")";
  // Must come before the reason is put into the error text, as it may repeat the URL's user name
  // or password.
  if (req.URL.HasUserInfo) Scrubber(req.URL.User, req.URL.Password).Apply(reason);
  return Error::NewFault(Sprintf("%s %q: %s", req.Method, url, reason), std::move(fault));
}

}  // namespace vmwp::vsphere::detail
