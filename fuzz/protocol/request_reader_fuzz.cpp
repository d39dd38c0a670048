// Request reading on arbitrary bytes: any input must give a request or an error, never a crash,
// a hang or an unbounded allocation. The first byte picks how the stream is split, so that the
// parser sees every way a message can arrive in pieces; the rest is the stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/io/io.h"
#include "common/protocol/http.h"

namespace {

class SplitReader final : public vmwp::io::Reader {
 public:
  SplitReader(const uint8_t* d, size_t n, size_t step) : d_(d), n_(n), step_(step) {}
  vmwp::Result<size_t> Read(char* p, size_t n) override {
    if (pos_ >= n_) return vmwp::io::ErrEOF;
    size_t k = std::min({n, step_, n_ - pos_});
    std::memcpy(p, d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t step_;
  size_t pos_ = 0;
};

// Compiled once: building expressions per input would make the run measure the regex compiler.
const vmwp::protocol::Router& Routes() {
  static const vmwp::protocol::Router r = [] {
    vmwp::protocol::Router out;
    (void)out.Add("/vmware/hosts", 0);
    (void)out.Add("/vmware/vm/{id}/power", 1);
    (void)out.Add("/a/{n:[0-9]{1,4}}", 2);
    return out;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  SplitReader r(data + 1, size - 1, step);
  vmwp::protocol::serverHTTP s;
  s.SetReqRespStream(&r, nullptr);
  auto req = s.ReceiveRequest();
  if (req) (void)Routes().Find(req->Path);

  // The same bytes as an answer.
  SplitReader r2(data + 1, size - 1, step);
  (void)vmwp::protocol::detail::ReadResponse(r2);
  return 0;
}
