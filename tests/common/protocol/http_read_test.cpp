// Reading requests and responses from a stream, and whole exchanges through the codec.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/io/io.h"
#include "common/protocol/http.h"

namespace vmwp::protocol {
namespace {

using ::testing::HasSubstr;

// Hands out its text `step` bytes at a time, so that the parser sees every split.
class TrickleReader final : public io::Reader {
 public:
  // The step must be at least 1, since with 0 a read would return no bytes and never reach the
  // end.
  TrickleReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  // The end is reported by a call of its own, never together with bytes. With "hello", a step of 3
  // and a large buffer, the reads give 3, then 2, then ErrEOF.
  Result<size_t> Read(char* p, size_t n) override {
    if (pos_ >= s_.size()) return io::ErrEOF;
    size_t k = std::min({n, step_, s_.size() - pos_});
    std::memcpy(p, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t step_;
  // Stays at or below the text's size, which keeps the unsigned subtraction in Read from wrapping.
  size_t pos_ = 0;
};

// Fails with a stream error after its text.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(std::string s) : s_(std::move(s)) {}
  // Once the text is used up, this and each later call fail with the same error, which is not the
  // end condition.
  Result<size_t> Read(char* p, size_t n) override {
    if (pos_ >= s_.size()) return Error::New("read pipe: broken");
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(p, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Parses one request out of the given bytes. The default step of 1 MiB leaves short inputs
// unsplit, so tests that care about splits pass a small one. There is no writer because nothing is
// answered here.
Result<Request> Receive(std::string bytes, std::vector<Route> routes = {}, size_t step = 1 << 20) {
  // Declared before the server, which reads through a pointer to it, so that it is destroyed after
  // it.
  TrickleReader r(std::move(bytes), step);
  serverHTTP s;
  s.SetReqRespStream(&r, nullptr);
  if (!routes.empty()) {
    EXPECT_FALSE(s.RegisterRoutes(std::move(routes)));
  }
  return s.ReceiveRequest();
}

TEST(RequestReading, BodiesAndHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    // Keeps a request without framing (nullopt) apart from one that declares an empty body ("").
    std::optional<std::string> body;
  };
  // The chunked row sends "hel" and "lo" with sizes 3 and 2, which must join to the same five
  // bytes as the row with a length.
  const Case cases[] = {
      {"content length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "hello"},
      {"no framing: no body", "POST /a HTTP/1.1\r\nHost: \r\n\r\n", std::nullopt},
      {"zero length", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // One byte at a time splits every line ending, 7 cuts at odd places, and 4096 exceeds every
    // input here, so nothing is split.
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      auto req = Receive(c.bytes, {}, step);
      ASSERT_TRUE(req) << req.error().Text();
      EXPECT_EQ(req->Path, "/a");
      EXPECT_EQ(req->Body, c.body);
      EXPECT_FALSE(req->Headers.Has("Host")) << "Host is dropped";
      EXPECT_TRUE(req->Params.empty());
      EXPECT_FALSE(req->Route);
    }
  }
}

TEST(RequestReading, KeysAreCanonicalAndTheQueryStays) {
  auto req = Receive(
      "POST /vmware/hosts?refresh=1&x=y HTTP/1.1\r\n"
      "zelbarine-plugin-broker-path: /vmware\r\n"
      "x-request-id: tx-42\r\n"
      "X-MULTI: a\r\nx-multi: b\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->Path, "/vmware/hosts?refresh=1&x=y");
  EXPECT_EQ(req->Headers.GetKeyValue(kBrokerPath), "/vmware");
  EXPECT_EQ(req->TransactionID, "tx-42");
  // The two spellings fall under one key, and its values keep the order of arrival.
  EXPECT_EQ(req->Headers.GetKeyValues("X-Multi"), (std::vector<std::string>{"a", "b"}));
}

TEST(RequestReading, EndOfStreamBeforeARequestIsTheEndCondition) {
  auto req = Receive("");
  ASSERT_FALSE(req);
  EXPECT_TRUE(Is(req.error(), io::ErrEOF));
}

TEST(RequestReading, MalformedOrTruncatedInputIsAnErrorNotTheEndCondition) {
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", "\x01\x02garbage\r\n\r\n"},
      {"no version", "POST /a\r\n\r\n"},
      {"header without colon", "POST /a HTTP/1.1\r\nBroken\r\n\r\n"},
      {"truncated header", "POST /a HTTP/1.1\r\nX-A: b"},
      {"truncated body", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"bad chunk size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"two lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"body over the limit (not allocated)", "POST /a HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"},
  };
  // Each input goes in whole, so a failure here comes from the content and not from how it was
  // split.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto req = Receive(bytes);
    ASSERT_FALSE(req);
    // ErrEOF is what a stream gives when it ends between requests, so a request cut off halfway
    // must give something else.
    EXPECT_FALSE(Is(req.error(), io::ErrEOF)) << req.error().Text();
  }
}

// The last chunk "0\r\n" followed by its blank line, or by nothing, in pieces of every size: a
// request or an error, never a stop inside the parser.
TEST(RequestReading, AFinalChunkSplitAnyWayIsReadOrRefused) {
  const std::string head = "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The head is 48 bytes and the tail 5. If the parser takes full steps, a step of 3 ends a piece
  // after "0\r\n", 4 after "0\r\n\r", and 5 after "0\r", while 6 delivers the tail in one piece.
  for (size_t step = 1; step <= 6; ++step) {
    SCOPED_TRACE(step);
    auto whole = Receive(head + "0\r\n\r\n", {}, step);
    ASSERT_TRUE(whole) << whole.error().Text();
    // Chunked framing without data is an empty body, not a missing one.
    EXPECT_EQ(whole->Body, "");
    auto cut = Receive(head + "0\r\nn", {}, step);
    EXPECT_FALSE(cut);
  }
}

TEST(RequestReading, HeaderLimitHolds) {
  // The value alone has the limit's length, so the request line and the header's name push the
  // whole over it.
  std::string big = "POST /a HTTP/1.1\r\nZelbarine-Plugin-Task-Body: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\n";
  auto req = Receive(big);
  ASSERT_FALSE(req);
  // Just under the limit a large task body is fine.
  std::string ok = "POST /a HTTP/1.1\r\nZelbarine-Plugin-Task-Body: " + std::string(4u << 20, 'x') + "\r\n\r\n";
  auto req2 = Receive(ok);
  ASSERT_TRUE(req2) << req2.error().Text();
  // All 4,194,304 bytes must arrive, so a value cut short would fail here.
  EXPECT_EQ(req2->Headers.GetKeyValue(kTaskBody).size(), 4u << 20);
}

TEST(RequestReading, StreamErrorsReachTheCaller) {
  // The request line is complete and the error strikes where the first header would begin.
  FailingReader r("POST /a HTTP/1.1\r\n");
  serverHTTP s;
  s.SetReqRespStream(&r, nullptr);
  auto req = s.ReceiveRequest();
  ASSERT_FALSE(req);
  // The whole text is compared, so the parser may not add words of its own to the stream's error.
  EXPECT_EQ(req.error().Text(), "read pipe: broken");
}

TEST(ResponseReading, Framings) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
  };
  // The third row has neither length nor chunks, so its body is everything up to the end of the
  // stream, quotes and final newline included.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nx-request-id: t\r\n\r\nhi", 200, "hi"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200, "hi"},
      {"end of stream", "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t\r\n\r\n\"abc\"\n", 200, "\"abc\"\n"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 204, ""},
      {"401 end of stream", "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleReader r(c.bytes, 3);
    io::StringWriter w;
    clientHTTP cl(r, w);
    auto resp = cl.ReceiveResponse();
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->Status, c.status);
    EXPECT_EQ(resp->Body.value_or("<none>"), c.body);
    EXPECT_EQ(resp->TransactionID, resp->Headers.GetKeyValue(kRequestID));
  }
}

TEST(ResponseReading, ABodyThatEndsEarlyIsAFailureWithoutResponse) {
  // Ten bytes are promised and three arrive.
  io::StringReader r("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  io::StringWriter w;
  clientHTTP cl(r, w);
  auto resp = cl.ReceiveResponse();
  ASSERT_FALSE(resp) << "a cut-off answer must not look like a 200";
  EXPECT_EQ(resp.error().Text(), "unexpected EOF");

  // With no byte of a response read, the result is the end condition instead, as on the request
  // side.
  io::StringReader empty("");
  clientHTTP cl2(empty, w);
  auto none = cl2.ReceiveResponse();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), io::ErrEOF));
}

TEST(Exchange, WhatTheClientWritesTheServerReads) {
  Request out;
  out.Path = "/vmware/data";
  out.Headers.SetKeyValue(kTaskBody, "{\"tag\":\"\\u003cb\\u003e\"}\n");
  out.Headers.SetKeyValue(kRequestID, "tx-9");
  out.Headers.SetKeyValue(kUserAgent, std::string(kLongRunningPlugin));
  // The length is given because a plain C string would stop at the zero byte: 6 + 1 + 4 = 11.
  out.Body = std::string("binary\0body", 11);
  io::StringWriter wire;
  io::StringReader none("");
  ASSERT_FALSE(clientHTTP(none, wire).SendRequest(out));

  // Pieces of five bytes also split the 11-byte body.
  auto in = Receive(wire.out, {}, 5);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->Path, out.Path);
  EXPECT_EQ(in->Headers.GetKeyValue(kTaskBody), "{\"tag\":\"\\u003cb\\u003e\"}");
  // Compared with the literal and not the constant, so that a change of the value on the wire is
  // noticed.
  EXPECT_EQ(in->Headers.GetKeyValue(kUserAgent), "longRunningPlugin");
  EXPECT_EQ(in->TransactionID, "tx-9");
  EXPECT_EQ(in->Body, out.Body);
}

}  // namespace
}  // namespace vmwp::protocol
