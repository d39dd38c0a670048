// What one run of a facade operation left out: the managed hosts that produced no record, by
// reason. Each such host is logged where it happened (an error line for a failed collection, a
// warning for a host that no host system stands for); the loops count them in their summary.
#pragma once

namespace vmwp::model {

struct RunReport {
  int Failed = 0;     // the host's collection failed
  int Unmatched = 0;  // no host system of its server stands for the host
  int WithoutRecord() const { return Failed + Unmatched; }
  bool operator==(const RunReport&) const = default;
};

}  // namespace vmwp::model
