// Holder<T>: a value that one task replaces while others read it (the reload context and its
// cancel operation are kept this way so that a reload can install a fresh pair).
#pragma once

#include <mutex>
#include <utility>

namespace vmwp {

template <typename T>
class Holder {
 public:
  Holder() = default;
  explicit Holder(T v) : v_(std::move(v)) {}
  T Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return v_;
  }
  void Set(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

}  // namespace vmwp
