// Byte-exact forms of written requests and responses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/io/io.h"
#include "common/protocol/http.h"

namespace vmwp::protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a client on an empty reader and returns what it wrote, as only the sending half matters
// here. With err given, the caller judges the result and err is overwritten even on success;
// without it, a failed send fails the test.
std::string WriteRequest(const Request& req, Error* err = nullptr) {
  io::StringReader none("");
  io::StringWriter w;
  clientHTTP c(none, w);
  Error e = c.SendRequest(req);
  if (err != nullptr) *err = e;
  else EXPECT_FALSE(e) << e.Text();
  return w.out;
}

// The server's counterpart of WriteRequest. The reader is null because nothing is received, and
// err works the same way.
std::string WriteResponse(const Response& resp, Error* err = nullptr) {
  io::StringWriter w;
  serverHTTP s;
  s.SetReqRespStream(nullptr, &w);
  Error e = s.SendResponse(resp);
  if (err != nullptr) *err = e;
  else EXPECT_FALSE(e) << e.Text();
  return w.out;
}

TEST(RequestWriting, ExactBytes) {
  struct Case {
    const char* name;
    Request req;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Request r;
    r.Path = "/vmware/data";
    // Host is written even when it has no value, and the zero length is stated rather than left
    // out.
    cases.push_back({"no body, no user agent: default agent and zero length", r,
                     "POST /vmware/data HTTP/1.1\r\nHost: \r\nUser-Agent: vmwp-http-client/1.1\r\n"
                     "Content-Length: 0\r\n\r\n"});
  }
  {
    Request r;
    r.Path = "/vmware/data";
    r.Headers.SetKeyValue(kUserAgent, "longRunningPlugin");
    // The line break inside the value becomes one blank and the one at the end is trimmed, so
    // {"a":"x\ny"}\n goes out as {"a":"x y"}. A raw line break would end the header line early.
    r.Headers.SetKeyValue(kTaskBody, "{\"a\":\"x\ny\"}\n");
    r.Headers.SetKeyValue(kRequestID, "  tx-1 ");
    // Host and Content-Length belong to the writer: the map's values are dropped, so Host stays
    // empty and the length is that of the body, 0 and not 999.
    r.Headers.SetKeyValue("Host", "ignored");
    r.Headers.SetKeyValue("Content-Length", "999");
    // CR and LF each become a blank of their own, then the ends are trimmed: "a\r\nb\rc" gives two
    // blanks after a and one after b.
    r.Headers.SetKeyValue("X-Split", "\t\r\n a\r\nb\rc \n");
    // The map's headers go out sorted by name, not in the order they were set: the task body was
    // set before the request id but is written last.
    cases.push_back({"task body newlines become blanks, values trimmed, framing headers not repeated", r,
                     "POST /vmware/data HTTP/1.1\r\nHost: \r\nUser-Agent: longRunningPlugin\r\n"
                     "Content-Length: 0\r\nX-Request-Id: tx-1\r\nX-Split: a  b c\r\n"
                     "Zelbarine-Plugin-Task-Body: {\"a\":\"x y\"}\r\n\r\n"});
  }
  {
    Request r;
    r.Path = "/vmware/heartbeat?x=1";
    // A user agent set to empty differs from one that was not set: the first suppresses the line,
    // the second gets the default agent as in the first case.
    r.Headers.SetKeyValue(kUserAgent, "");
    r.Headers.SetKeyValues("X-Multi", {"a", "b"});
    // The length counts the final newline, 8 + 1 = 9 bytes. Unlike header values, the body goes
    // out unchanged.
    r.Body = "{\"id\":1}\n";
    cases.push_back({"empty user agent writes none; one line per value; body with its length", r,
                     "POST /vmware/heartbeat?x=1 HTTP/1.1\r\nHost: \r\nContent-Length: 9\r\n"
                     "X-Multi: a\r\nX-Multi: b\r\n\r\n{\"id\":1}\n"});
  }
  {
    Request r;
    r.Path = "/s";
    // A stream does not tell its size, so the body goes out as a chunk of 5 bytes, and the chunk
    // of size 0 marks its end.
    r.BodyStream = std::make_shared<io::StringReader>("hello");
    cases.push_back({"a body of unknown length goes chunked", r,
                     "POST /s HTTP/1.1\r\nHost: \r\nUser-Agent: vmwp-http-client/1.1\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteRequest(c.req), c.want);
  }
}

// Path and header names are checked before the first byte is written, so a refused request leaves
// the stream empty. Values are repaired by blanking line breaks, as in ExactBytes, but names and
// paths are refused.
TEST(RequestWriting, RefusesWhatWouldBreakTheMessage) {
  struct Case {
    const char* name;
    std::string path;
    std::string header;
    std::string want;
  };
  // The wanted texts hold a backslash followed by a letter, not real line breaks: the error quotes
  // the bad input in escaped form and so stays on one line.
  const Case cases[] = {
      {"relative path", "vmware/data", "", "invalid request path \"vmware/data\""},
      {"blank in path", "/a b", "", "invalid request path \"/a b\""},
      {"line break in path", "/a\r\nX-Evil: 1", "", "invalid request path \"/a\\r\\nX-Evil: 1\""},
      {"empty path", "", "", "invalid request path \"\""},
      {"header name with a line break", "/ok", "X-A\r\nX-Evil", "invalid header field name \"X-A\\r\\nX-Evil\""},
      {"header name with a colon", "/ok", "X-A: b", "invalid header field name \"X-A: b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.Path = c.path;
    // An empty header field means that the case is about the path alone. Setting a bad name raises
    // no error here; SendRequest reports it.
    if (!c.header.empty()) r.Headers.SetKeyValue(c.header, "v");
    Error err;
    EXPECT_EQ(WriteRequest(r, &err), "") << "nothing may be written";
    EXPECT_EQ(err.Text(), c.want);
  }
}

// None of the expected answers has a Content-Length. Each says Connection: close instead, so the
// reader finds the end of the body by the end of the connection.
TEST(ResponseWriting, ExactBytes) {
  struct Case {
    const char* name;
    Response resp;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Response r;
    r.Status = 204;
    // Set first but written last: response headers are sorted by name too.
    r.Headers.SetKeyValue(kBrokerPath, "/vmware");
    r.Headers.SetKeyValue(kRequestID, "abc");
    cases.push_back({"204 without body: status line, close, headers, empty line", r,
                     "HTTP/1.1 204 No Content\r\nConnection: close\r\nX-Request-Id: abc\r\n"
                     "Zelbarine-Plugin-Broker-Path: /vmware\r\n\r\n"});
  }
  {
    Response r;
    r.Status = 200;
    r.Body = "{\"a\":1}";
    // TransactionID takes the place of the X-Request-Id in the map, so one line with "tx" is
    // written and "header-loses" does not appear.
    r.TransactionID = "tx";
    r.Headers.SetKeyValue(kRequestID, "header-loses");
    cases.push_back({"200 JSON without type sniffs as plain text; the transaction id wins", r,
                     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "X-Request-Id: tx\r\n\r\n{\"a\":1}"});
  }
  {
    Response r;
    r.Status = 500;
    // The same body as in the 200 case, but without a Content-Type line, since the type is guessed
    // for status 200 only. X-Request-Id is written even when there is no id.
    r.Body = "{\"a\":1}";
    cases.push_back({"no id anywhere: empty X-Request-Id; no sniffing outside 200", r,
                     "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nX-Request-Id: \r\n\r\n{\"a\":1}"});
  }
  {
    Response r;
    // A status without a known reason phrase gets "status code 299" in its place, so the status
    // line keeps its three parts.
    r.Status = 299;
    r.Headers.SetKeyValue("Content-Length", "5");
    // The map cannot keep the connection open: close is written whatever it says.
    r.Headers.SetKeyValue("Connection", "keep-alive");
    r.Body = "";
    cases.push_back({"unknown status; framing headers of the map are left out", r,
                     "HTTP/1.1 299 status code 299\r\nConnection: close\r\nX-Request-Id: \r\n\r\n"});
  }
  {
    Response r;
    // SetError fills status, text/plain type, error-code header and body in one call. For an error
    // that was not wrapped, the body is just its text.
    r.SetError(404, Error::New("ErrInvalidPluginPath"));
    cases.push_back({"error answer", r,
                     "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                     "X-Request-Id: \r\nZelbarine-Plugin-Error-Code: ErrInvalidPluginPath\r\n\r\n"
                     "ErrInvalidPluginPath"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteResponse(c.resp), c.want);
  }
}

TEST(ResponseWriting, ErrorAnswerOfAWrappedErrorCarriesWhereItWasMade) {
  Response r;
  // Wrap puts its message in front, giving "handler failed: boom", and makes the body longer than
  // that first line: the lines below it name the source file.
  r.SetError(500, Wrap(Error::New("boom"), "handler failed"));
  EXPECT_EQ(r.Headers.GetKeyValue(kErrorCode), "handler failed: boom");
  ASSERT_TRUE(r.Body);
  EXPECT_THAT(*r.Body, StartsWith("handler failed: boom\n"));
  EXPECT_THAT(*r.Body, HasSubstr("http_write_test.cpp:"));
  // The multi-line body travels; the error-code header stays one line.
  std::string bytes = WriteResponse(r);
  EXPECT_THAT(bytes, HasSubstr("Zelbarine-Plugin-Error-Code: handler failed: boom\r\n"));
}

TEST(ResponseWriting, RefusesInvalidStatusAndHeaderName) {
  // One err serves both calls, since WriteResponse overwrites it each time.
  Error err;
  // A response whose status was not set has status 0, which is refused before anything is written.
  Response bad_status;
  EXPECT_EQ(WriteResponse(bad_status, &err), "");
  EXPECT_EQ(err.Text(), "invalid status code 0");
  Response bad_key;
  // A valid status, so that the header name is the only reason left to refuse.
  bad_key.Status = 200;
  bad_key.Headers.SetKeyValue("Bad Key", "v");
  EXPECT_EQ(WriteResponse(bad_key, &err), "");
  EXPECT_EQ(err.Text(), "invalid header field name \"Bad Key\"");
}

TEST(ContentSniffing, Signatures) {
  // JSON has no signature of its own and counts as plain text; blanks before a tag are skipped.
  // Strings holding a zero byte are built with an explicit length, because a plain literal would
  // end there: "a\0b" would become "a" and look like text.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"hosts\":[]}", "text/plain; charset=utf-8"},
      {"[1,2]", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {"STOP NOW", "text/plain; charset=utf-8"},
  };
  for (const auto& [data, want] : cases) {
    SCOPED_TRACE(data);
    EXPECT_EQ(DetectContentType(data), want);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

TEST(Headers, Operations) {
  Headers h;
  EXPECT_EQ(h.GetKeyValue("X"), "");
  EXPECT_TRUE(h.GetKeyValues("X").empty());
  // A key with an empty list and a missing key both read as "", so GetKeyValue alone cannot tell
  // them apart.
  h.SetKeyValues("X", {});
  EXPECT_EQ(h.GetKeyValue("X"), "") << "an empty list reads as empty text";
  h.SetKeyValues("X", {"a", "b"});
  EXPECT_EQ(h.GetKeyValue("X"), "a");
  // Setting a single value replaces the whole list, so neither a nor b is left.
  h.SetKeyValue("X", "c");
  EXPECT_EQ(h.GetKeyValues("X"), std::vector<std::string>{"c"});
  EXPECT_EQ(h.GetKeyValue("x"), "") << "keys are compared exactly";

  // Canonical form has a capital at the start and after each hyphen, with small letters elsewhere.
  // A name with a blank is returned unchanged. As lookups compare exactly, a key must be in the
  // same form when it is set and when it is read.
  const std::pair<const char*, const char*> canon[] = {
      {"zelbarine-plugin-broker-path", "Zelbarine-Plugin-Broker-Path"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"content-type", "Content-Type"},
      {"bad key", "bad key"},
  };
  for (const auto& [in, want] : canon) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

}  // namespace
}  // namespace vmwp::protocol
