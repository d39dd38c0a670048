// Byte streams: the two small interfaces every transport and codec of the agent link speaks.
//
// A `Reader` hands out the bytes it has (at least one per successful call) or an error; the
// end of the stream is the error `ErrEOF`, compared with `Is`. A `Writer` writes all bytes or
// fails. Pipe connections implement both; the message codec reads and writes through them and
// knows nothing about pipes.
//
// Thread-safety: implementations say so; the ones in this file are not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/runtime/error.h"
#include "common/runtime/result.h"

namespace vmwp::io {

// The peer has closed its end: no more bytes will come. Text "EOF".
extern const Error ErrEOF;
// The stream ended in the middle of something that needed more bytes. Text "unexpected EOF".
extern const Error ErrUnexpectedEOF;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `p`; returns how many (at least 1 when n > 0), or an error.
  virtual Result<size_t> Read(char* p, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all `n` bytes of `p`, or fails.
  virtual Error Write(const char* p, size_t n) = 0;
  Error Write(std::string_view s) { return Write(s.data(), s.size()); }
};

// Reads an in-memory text.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* p, size_t n) override;

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Collects everything written into a text.
class StringWriter final : public Writer {
 public:
  using Writer::Write;
  Error Write(const char* p, size_t n) override {
    out.append(p, n);
    return {};
  }
  std::string out;
};

// Reads until the end of the stream. More than `limit` bytes is the error
// "read limit of N bytes exceeded".
Result<std::string> ReadAll(Reader& r, size_t limit);

}  // namespace vmwp::io
