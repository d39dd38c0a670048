// RepeatLimiter: keeps one failure that repeats fast from flooding the log. Lines are grouped by
// a key (the logger uses the calling place and the message text, so the same failure of the same
// host repeats under one key while another host's or another failure's lines have keys of their
// own). Of each key, at most `burst` lines are let through per `window`; the others are counted,
// and the next line let through says how many were left out before it.
//
// A failure that repeats once per cycle of a loop (seconds) is never held back; one that repeats
// every millisecond costs `burst` lines per window instead of thousands.
//
// Thread-safety: Admit may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/runtime/thread_annotations.h"

namespace vmwp::logger {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `maxKeys` bounds the memory: when that many keys are tracked, those whose window has ended
  // are forgotten first (and all of them when none has).
  RepeatLimiter(int burst, Clock::duration window, size_t maxKeys = 1024)
      : burst_(burst), window_(window), maxKeys_(maxKeys) {}

  // Whether a line of `key` may be written at `now`. When it may, `skipped` is set to the lines
  // of the key left out since the last one let through.
  bool Admit(const std::string& key, Clock::time_point now, uint64_t& skipped) {
    MutexLock lk(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      if (keys_.size() >= maxKeys_) Forget(now);
      it = keys_.emplace(key, Entry{now, 0, 0}).first;
    }
    Entry& e = it->second;
    if (now - e.start >= window_) {
      e.start = now;
      e.admitted = 0;
    }
    if (e.admitted >= burst_) {
      ++e.skipped;
      return false;
    }
    ++e.admitted;
    skipped = e.skipped;
    e.skipped = 0;
    return true;
  }

 private:
  struct Entry {
    Clock::time_point start;  // of the current window
    int admitted;             // lines let through in the current window
    uint64_t skipped;         // lines left out since the last one let through
  };

  void Forget(Clock::time_point now) REQUIRES(mu_) {
    for (auto it = keys_.begin(); it != keys_.end();) {
      it = now - it->second.start >= window_ && it->second.skipped == 0 ? keys_.erase(it) : std::next(it);
    }
    if (keys_.size() >= maxKeys_) keys_.clear();
  }

  const int burst_;
  const Clock::duration window_;
  const size_t maxKeys_;
  Mutex mu_;
  std::unordered_map<std::string, Entry> keys_ GUARDED_BY(mu_);
};

}  // namespace vmwp::logger
