/*
 * Provides the end-of-stream errors, a reader over a string and a loop that drains any Reader into
 * a string.
 */
#include "common/io/io.h"

#include <algorithm>
#include <cstring>

#include "common/runtime/format.h"

namespace vmwp::io {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

Result<size_t> StringReader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ >= s_.size()) return ErrEOF;
  size_t k = std::min(n, s_.size() - pos_);
  std::memcpy(p, s_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto got = r.Read(buf, sizeof buf);
    if (!got) {
      if (Is(got.error(), ErrEOF)) return out;
      return got.error();
    }
    // Tested before appending, so the result never grows past the limit; a stream of exactly that
    // many bytes still succeeds.
    if (out.size() + *got > limit) return Errorf("read limit of %d bytes exceeded", limit);
    out.append(buf, *got);
  }
}

}  // namespace vmwp::io
