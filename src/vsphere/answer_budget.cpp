#include "vsphere/answer_budget.h"

#include <utility>

namespace vmwp::vsphere {

AnswerBudget::Charge& AnswerBudget::Charge::operator=(Charge&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = o.budget_;
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

bool AnswerBudget::Charge::Add(size_t n) {
  if (budget_ == nullptr) {
    bytes_ += n;
    return true;
  }
  size_t used = budget_->used_.load(std::memory_order_relaxed);
  do {
    if (n > budget_->limit_ || used > budget_->limit_ - n) return false;
  } while (!budget_->used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  bytes_ += n;
  return true;
}

void AnswerBudget::Charge::Absorb(Charge&& other) {
  if (budget_ == nullptr && bytes_ == 0) budget_ = other.budget_;  // an empty charge takes the budget it is given
  if (other.budget_ != budget_) {
    // Another budget's bytes cannot be carried over: they go back where they came from.
    other.Release();
    return;
  }
  bytes_ += std::exchange(other.bytes_, 0);
}

void AnswerBudget::Charge::Release() {
  if (bytes_ == 0) return;
  if (budget_ != nullptr) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
}

std::string AnswerBudget::ExhaustedReason(const AnswerBudget& budget) {
  const size_t mib = budget.Limit() >> 20;
  return "answers in flight take the whole memory budget for answers (" +
         (mib > 0 ? std::to_string(mib) + " MiB" : std::to_string(budget.Limit()) + " bytes") + ")";
}

AnswerBudget& ProcessAnswerBudget() {
  static AnswerBudget* budget = new AnswerBudget(kProcessAnswerBudget);  // lives for the whole process
  return *budget;
}

}  // namespace vmwp::vsphere
