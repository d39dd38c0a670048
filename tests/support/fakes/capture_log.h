// Test helper: a logger whose lines are kept in memory.
//
//   auto [log, capture] = fakes::CaptureLogger();
//   component(*log).Run();
//   EXPECT_TRUE(capture->Has("ERROR  SomeCode"));
//
// A CaptureWriter can also be set on any logger with SetWriter.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger/logger.h"

namespace vmwp::fakes {

class CaptureWriter final : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  int Count(std::string_view needle) {
    auto ls = Lines();
    return static_cast<int>(std::count_if(ls.begin(), ls.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  bool Has(std::string_view needle) { return Count(needle) > 0; }
  // Every line, in order, as one text.
  std::string All() {
    std::string s;
    for (auto& l : Lines()) s += l;
    return s;
  }
  std::string Text() { return All(); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fresh DEBUG logger writing into the returned capture.
inline std::pair<logger::Log*, std::shared_ptr<CaptureWriter>> CaptureLogger() {
  static std::atomic<int> n{0};
  logger::Config c;
  c.Name = "capture-" + std::to_string(n++);
  c.Level = logger::LogLevel::Debug;
  c.Dest = logger::Destination::Discard;
  auto r = logger::Create(c);
  auto w = std::make_shared<CaptureWriter>();
  (*r)->SetWriter(w);
  return {*r, w};
}

}  // namespace vmwp::fakes
