// Holder<T>: a value that one task replaces while others read it (the reload context and its
// cancel operation are kept this way so that a reload can install a fresh pair).
#pragma once

#include <mutex>
#include <utility>

#include "common/runtime/thread_annotations.h"

namespace vmwp {

template <typename T>
class Holder {
 public:
  Holder() = default;
  explicit Holder(T v) : v_(std::move(v)) {}
  T Get() const {
    MutexLock lk(mu_);
    return v_;
  }
  void Set(T v) {
    MutexLock lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable Mutex mu_;
  T v_ GUARDED_BY(mu_){};
};

}  // namespace vmwp
