// The memory that vSphere answers may hold at once, across every call of the process.
//
// Each answer is bounded on its own (HttpRequest::MaxBody), but many calls run at once: heartbeat
// probes, every broadcast loop's collections, handlers, real-time listeners. A server that sends
// a small compressed answer inflating to the bound, or pages without end, would otherwise make
// each of them hold that much. One budget counts the bytes of every answer being received or
// held for parsing; a call whose answer would take it past its limit fails instead of growing.
//
// A transport takes a Charge when an answer begins, adds the bytes as they arrive (decompressed:
// what the answer occupies) and hands the charge over with the response; the charge goes back to
// the budget when its last holder lets go of it, once the answer is parsed. A paged retrieval
// keeps its pages' charges until it returns, so its result counts as well.
//
//   AnswerBudget::Charge charge = budget.Open();
//   if (!charge.Add(n)) return fail(AnswerBudget::ExhaustedReason(budget));
//
// Thread-safety: AnswerBudget is safe for concurrent use. A Charge belongs to one call at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace vmwp::vsphere {

class AnswerBudget {
 public:
  explicit AnswerBudget(size_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  size_t Limit() const { return limit_; }
  // Bytes charged now.
  size_t InUse() const { return used_.load(std::memory_order_relaxed); }

  // One answer's (or one retrieval's) share of the budget: grows with Add, goes back to the
  // budget with Release or when destroyed. Move-only; a default Charge belongs to no budget and
  // accepts everything.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(AnswerBudget* budget) : budget_(budget) {}
    Charge(Charge&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { Release(); }

    // Takes `n` more bytes. False, with nothing taken, when the budget has not that much left.
    [[nodiscard]] bool Add(size_t n);
    // Moves the bytes of `other` (of the same budget) into this charge; the budget's count is
    // unchanged. An empty default Charge takes the budget of the first charge it absorbs.
    void Absorb(Charge&& other);
    // Gives every byte back.
    void Release();
    size_t Bytes() const { return bytes_; }

   private:
    AnswerBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  Charge Open() { return Charge(this); }

  // Why a call fails when the budget is spent: "answers in flight take the whole memory budget
  // for answers (256 MiB)". The transport puts the request and the server in front of it.
  static std::string ExhaustedReason(const AnswerBudget& budget);

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// The budget of the whole process (kProcessAnswerBudget bytes), shared by every HTTPS client that
// is not given another one: the probe client, each connection's own, the long-poll engine.
inline constexpr size_t kProcessAnswerBudget = size_t{256} << 20;
AnswerBudget& ProcessAnswerBudget();

}  // namespace vmwp::vsphere
