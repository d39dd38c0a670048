/*
 * Decodes a credentials request, checks its fields and tries them through `vm_`, which yields a
 * map of hosts or an error. A body that cannot be decoded or has bad fields ends as the handler's
 * error, whereas a failed validation is an ordinary answer carrying a ConnectionStatus. The Base64
 * decoder also serves the power-action request, so a change in what it accepts affects both.
 */
#include "listeners/validate.h"

#include <boost/asio/ip/address.hpp>

#include "common/protocol/headers.h"
#include "util/agent/client.h"

namespace vmwp::listeners {

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalAt(size_t offset) { return Errorf("illegal base64 data at input byte %d", static_cast<long long>(offset)); }

}  // namespace

// Gathers four 6-bit values at a time and writes them as three bytes. Error offsets count
// positions in the raw input, skipped line breaks included.
Result<std::string> DecodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  int quad[4] = {0, 0, 0, 0};
  int n = 0;         // sextets of the current quad
  int pads = 0;      // '=' seen
  int padStart = 0;  // sextets of the final quad before its first '='
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // `n` is 0 to 3 here. One sextet has only 6 bits, too few for a byte, so padding needs at
      // least two before it; a second '=' is accepted only after exactly two.
      if (pads == 0) {
        if (n < 2) return IllegalAt(i);
        padStart = n;
      } else if (padStart != 2 || pads >= 2) {
        return IllegalAt(i);
      }
      ++pads;
      continue;
    }
    if (pads > 0) return IllegalAt(i);  // data after the padding
    const int v = Sextet(c);
    if (v < 0) return IllegalAt(i);
    quad[n++] = v;
    if (n == 4) {
      // "TWFu" gives 19, 22, 5, 46: 19*4+1 = 77 'M', 6*16+1 = 97 'a', 1*64+46 = 110 'n'.
      out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
      out.push_back(static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2)));
      out.push_back(static_cast<char>(((quad[2] & 0x3) << 6) | quad[3]));
      n = 0;
    }
  }
  if (pads == 0) {
    // Padding is required: "TQ" leaves two sextets over and fails at offset 2.
    if (n != 0) return IllegalAt(in.size());
    return out;
  }
  // A padded final quad: "xx==" holds one byte, "xxx=" two.
  if (!((padStart == 2 && pads == 2) || (padStart == 3 && pads == 1))) return IllegalAt(in.size());
  // "TQ==" gives 19 and 16, hence 19*4+1 = 77 'M'. The unused low bits of the last sextet are
  // ignored, so "TR==" gives 'M' too.
  out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
  if (padStart == 3) out.push_back(static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2)));
  return out;
}

bool IsIPLiteral(std::string_view s) {
  // A '%' would start an IPv6 zone, as in fe80::1%eth0, which the address parser could accept, so
  // it is refused first.
  if (s.empty() || s.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  if (s.find(':') == std::string_view::npos) {
    (void)boost::asio::ip::make_address_v4(std::string(s), ec);
  } else {
    (void)boost::asio::ip::make_address_v6(std::string(s), ec);
  }
  return !ec;
}

// With one host a mapped to b and no error this prints {200 <nil> map[a:b]}, or {StatusCode:200
// Err:<nil> Hosts:map[a:b]} when `plus` is set.
void ConnectionStatus::GoFormat(std::string& out, const FmtSpec& spec) const {
  std::string hosts = "map[";
  bool first = true;
  for (const auto& [k, v] : Hosts) {
    if (!first) hosts += ' ';
    first = false;
    hosts += k + ":" + v;
  }
  hosts += "]";
  const std::string err = Err.Err ? Err.Err.Text() : "<nil>";
  if (spec.plus) {
    out += "{StatusCode:" + std::to_string(StatusCode) + " Err:" + err + " Hosts:" + hosts + "}";
  } else {
    out += "{" + std::to_string(StatusCode) + " " + err + " " + hosts + "}";
  }
}

Result<resourceModel::agent::Credential> validateConnection::unmarshalAndCheckRequiredFields(
    const protocol::Request& req) {
  // The body has been read whole by the server's codec; an absent body reads as empty.
  const std::string body = req.Body.value_or("");
  auto decoded = DecodeBase64(body);
  if (!decoded) return Errorf("ValidateCredential failed:Message Decoding Error %v", decoded.error());

  resourceModel::agent::Credential cred;
  auto parsed = json::detail::ParseText(*decoded, false);
  // The parser's own message quotes the text around a fault, which may be the password: only
  // the kind of fault is reported.
  if (!parsed) return Error::New("ValidateCredential failed: Unmarshal Error the body is not one JSON value");
  if (Error e = json::FromValue(*parsed, cred); e) return Errorf("ValidateCredential failed: Unmarshal Error %v", e);

  // Both checks run before returning, so a request with a bad address and an empty password hears
  // of both at once.
  std::string invalid;
  if (!IsIPLiteral(cred.Address)) invalid += "Ip is not valid | ";
  if (cred.Username.empty() || cred.Password.empty()) invalid += "Username or Password is not valid ";
  if (!invalid.empty()) return Error::New(invalid);
  return cred;
}

Result<protocol::Response> validateConnection::ValidateCredential(const protocol::Request& req) {
  const std::string tx = req.Headers.GetKeyValue(std::string(protocol::kRequestID));
  auto cred = unmarshalAndCheckRequiredFields(req);
  if (!cred) {
    log_.Error(tx, "RequestReceiveError", "Error : %v", cred.error());
    return cred.error();
  }

  ConnectionStatus status;
  auto hosts = vm_.ValidateCredential(ctx_, *cred);
  if (hosts) {
    status.StatusCode = 200;
    status.Hosts = std::move(*hosts);
    log_.Info(tx, "Validation of IP : %s Success Object : %v", cred->Address, status);
    return agent::OkResponse(req, status);
  }
  // The failure is put into the record and sent as the answer, so the caller gets the reason in
  // the same shape as a success.
  status.StatusCode = 404;
  status.Err.Err = Errorf("Validation of IP : %s ,Not Successful %v", cred->Address, hosts.error());
  log_.Error(tx, "", "Validation of IP : %s Not Success Object : %v", cred->Address, status);
  return agent::NotOkResponse(req, status);
}

}  // namespace vmwp::listeners
