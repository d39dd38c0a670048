/*
 * Answers HTTP requests on two pipes with the statuses and bodies its options ask for: one plays
 * the core, the other deciphers. Start creates both pipes and runs Serve on a thread for each;
 * Stop closes them, joins the threads and closes the record file. Serve takes one request per
 * connection, gets the answer from AnswerCore or AnswerDecipher, records it and sends it. The
 * status rules left and the registered hosts last between requests and are guarded by mu_, as are
 * writes to the record file.
 */
#include "core_sim.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/protocol/headers.h"
#include "common/runtime/format.h"
#include "common/runtime/timeutil.h"

namespace vmwp::coresim {

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr auto kReadLimit = std::chrono::seconds(30);

// An empty body leaves Body unset, so such an answer has no body at all.
protocol::Response Answer(int status, std::string body = {}) {
  protocol::Response r;
  r.Status = status;
  if (!body.empty()) r.Body = std::move(body);
  return r;
}

}  // namespace

// Three bytes make 24 bits, cut into four indexes of six bits; a rest of one or two bytes is
// filled with zero bits and padded. "[]" is 5B 5D, which gives the indexes 22, 53 and 52 and so
// "W10=".
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte from 0x80 up would turn negative and push the
    // table index out of range.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. Old bits run off the top
// of acc, which does no harm as at most 12 are in use. Line breaks are skipped; out may hold a
// partial result on failure.
bool Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  unsigned acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (padding) return false;
    size_t v = kB64.find(c);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Two or four bits left over are filling; six mean a lone last character that cannot make a
  // byte.
  return bits < 6;
}

// Splits path:status:count from the right, so the path may contain colons: "/a:b:503:2" gives
// /a:b, 503 and 2. On failure out may already be partly changed.
bool ParseStatusFor(const std::string& text, Options::StatusFor& out) {
  const size_t second = text.rfind(':');
  if (second == std::string::npos || second == 0) return false;
  const size_t first = text.rfind(':', second - 1);
  if (first == std::string::npos || first == 0) return false;
  try {
    size_t used = 0;
    const std::string status = text.substr(first + 1, second - first - 1), count = text.substr(second + 1);
    out.status = std::stoi(status, &used);
    if (used != status.size() || out.status < 100 || out.status > 999) return false;
    out.count = std::stoi(count, &used);
    if (used != count.size() || out.count < 0) return false;
  } catch (const std::exception&) {
    return false;
  }
  out.path = text.substr(0, first);
  return true;
}

CoreSim::CoreSim(Options o) : o_(std::move(o)), statusFor_(o_.statusFor) {}

CoreSim::~CoreSim() { Stop(); }

// Both pipes exist before a thread starts, so a failure leaves no thread running. A record file
// already opened stays open until Stop.
Error CoreSim::Start() {
  if (!o_.recordFile.empty()) {
    record_ = std::fopen(o_.recordFile.c_str(), "ab");  // bytes as written: no line-end conversion
    if (record_ == nullptr) return Errorf("cannot open record file %q", o_.recordFile);
  }
  auto core = pipes::GetPipeServer().CreatePipe(o_.pipe, {});
  if (!core) return core.error();
  auto dec = pipes::GetPipeServer().CreatePipe(o_.decipherPipe, {});
  if (!dec) return dec.error();
  core_ = std::move(*core);
  decipher_ = std::move(*dec);
  threads_.emplace_back([this] { Serve(*core_, false); });
  threads_.emplace_back([this] { Serve(*decipher_, true); });
  return {};
}

// The order is binding: closing the listeners ends the Accept loops, and the file may be closed
// only after the join, since the threads write to it.
void CoreSim::Stop() {
  if (core_) (void)core_->Close();
  if (decipher_) (void)decipher_->Close();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (record_ != nullptr) std::fclose(record_);
  record_ = nullptr;
}

void CoreSim::Serve(pipes::Listener& l, bool decipher) {
  for (;;) {
    auto conn = l.Accept();
    if (!conn) {
      if (Is(conn.error(), pipes::ErrClosed)) return;
      std::fprintf(stderr, "accept: %s\n", conn.error().Text().c_str());
      continue;
    }
    pipes::Conn& c = **conn;
    c.SetDeadline(pipes::Clock::now() + kReadLimit);
    protocol::serverHTTP s;
    s.SetReqRespStream(&c, &c);
    auto req = s.ReceiveRequest();
    if (!req) {
      if (!Is(req.error(), io::ErrEOF)) std::fprintf(stderr, "read request: %s\n", req.error().Text().c_str());
      (void)c.Close();
      continue;
    }
    protocol::Response resp = decipher ? AnswerDecipher(*req) : AnswerCore(*req);
    resp.TransactionID = req->TransactionID;
    // Recorded before the delay and the sending, so the entry exists even if the client has gone.
    Record(decipher ? "decipher" : "core", *req, resp);
    if (o_.answerDelay.count() > 0) std::this_thread::sleep_for(o_.answerDelay);  // simulates a busy core
    if (Error e = s.SendResponse(resp); e) std::fprintf(stderr, "send response: %s\n", e.Text().c_str());
    (void)c.Close();
  }
}

protocol::Response CoreSim::AnswerCore(const protocol::Request& req) {
  std::string path = req.Path.substr(0, req.Path.find('?'));
  std::string host = req.Headers.GetKeyValue(protocol::kEsxiHostID);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The first rule for the path with uses left wins, ahead of all normal handling: a
    // registration answered here does not register the host.
    for (Options::StatusFor& rule : statusFor_) {
      if (rule.path != path || rule.count <= 0) continue;
      --rule.count;
      return Answer(rule.status);
    }
  }
  if (path == o_.dataPath) return Answer(o_.dataStatus);
  if (path == o_.registrationPath) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!host.empty()) registered_.insert(host);
    return Answer(o_.registrationStatus);
  }
  if (path == o_.heartbeatPath) {
    std::lock_guard<std::mutex> lk(mu_);
    // Comes before the unknown-host check, so removing a host that never registered gets the
    // normal heartbeat status.
    if (req.Headers.GetKeyValue(protocol::kCommunicationMethod) == "DELETE") {
      registered_.erase(host);
      return Answer(o_.heartbeatStatus);
    }
    if (o_.unknownHostHeartbeatStatus != 0 && registered_.count(host) == 0)
      return Answer(o_.unknownHostHeartbeatStatus);
    return Answer(o_.heartbeatStatus);
  }
  if (path == o_.webFunctionPath) {
    if (o_.webFunctionStatus != 200) return Answer(o_.webFunctionStatus);
    std::string list = "[]";
    if (!o_.hostsFile.empty()) {
      std::ifstream f(o_.hostsFile, std::ios::binary);
      if (!f) return Answer(500, "cannot read the host list file");
      std::stringstream ss;
      ss << f.rdbuf();
      list = ss.str();
    }
    // The client has to strip the quotes before passing the list to the decipher pipe, as
    // Base64Decode refuses them; the newline it would skip.
    return Answer(200, "\"" + Base64Encode(list) + "\"\n");
  }
  return Answer(404);
}

protocol::Response CoreSim::AnswerDecipher(const protocol::Request& req) {
  std::string path = req.Path.substr(0, req.Path.find('?'));
  if (path == "/handshake") return Answer(o_.handshakeStatus);
  if (path == "/data") {
    if (o_.decipherStatus != 200) return Answer(o_.decipherStatus);
    std::string plain;
    if (!Base64Decode(req.Body.value_or(""), plain)) return Answer(400, "not an encrypted host list");
    return Answer(200, plain);
  }
  return Answer(404);
}

void CoreSim::Record(const char* pipe, const protocol::Request& req, const protocol::Response& resp) {
  if (o_.verbose) {
    Time now = Time::NowLocal();
    Time::Civil c = now.ToCivil();
    std::string line = Sprintf("%02d:%02d:%02d.%03d %-8s %s", c.hour, c.minute, c.second, now.nsec / 1000000, pipe,
                               req.Path);
    if (auto h = req.Headers.GetKeyValue(protocol::kEsxiHostID); !h.empty()) line += " host=" + h;
    if (auto n = req.Headers.GetKeyValue(protocol::kHeartbeatCounter); !n.empty()) line += " counter=" + n;
    if (auto m = req.Headers.GetKeyValue(protocol::kCommunicationMethod); !m.empty()) line += " method=" + m;
    line += Sprintf(" -> %d", resp.Status);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  if (record_ == nullptr) return;
  nlohmann::json j;
  j["time"] = Time::Now().RFC3339Nano();
  j["pipe"] = pipe;
  j["path"] = req.Path;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, vs] : req.Headers) headers[k] = vs;
  j["headers"] = headers;
  j["body"] = req.Body ? nlohmann::json(*req.Body) : nlohmann::json(nullptr);
  j["status"] = resp.Status;
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them, here inside
  // a serving thread.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lk(mu_);
  std::fwrite(line.data(), 1, line.size(), record_);
  std::fflush(record_);
}

}  // namespace vmwp::coresim
