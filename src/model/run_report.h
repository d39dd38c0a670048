// What one run of a facade operation left out: the managed hosts that produced no record, by
// reason. Each such host is logged where it happened (an error line for a failed collection, a
// warning for a host that no host system stands for, a warning naming a slow server); the loops
// count them in their summary.
#pragma once

namespace vmwp::model {

struct RunReport {
  int Failed = 0;     // the host's collection failed
  int Unmatched = 0;  // no host system of its server stands for the host
  // Its server had not ended the collection when the run ended: the records come with a later
  // run.
  int Waiting = 0;
  int WithoutRecord() const { return Failed + Unmatched + Waiting; }
  bool operator==(const RunReport&) const = default;
};

}  // namespace vmwp::model
