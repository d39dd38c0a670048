// A stand-in for the agent core's pipe in tests: accepts connections on a private socket path,
// reads one request per connection with the message codec, records it and answers.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pipes/pipe.h"
#include "common/protocol/http.h"

namespace vmwp::testutil {

// A private directory removed on destruction; socket paths inside it stay short.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    static std::atomic<int> n{0};
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vmwp-t-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    path_ = dir.string();
#else
    char tmpl[] = "/tmp/vmwp-t-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    path_ = d != nullptr ? d : "/tmp";
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class FakeCore {
 public:
  using Answer = std::function<protocol::Response(const protocol::Request&)>;

  // Serves `pipe` until destroyed. Without `answer` every request gets 200 with body "ok".
  explicit FakeCore(std::string pipe, Answer answer = nullptr) : name_(std::move(pipe)), answer_(std::move(answer)) {
    auto l = pipes::GetPipeServer().CreatePipe(name_, {});
    if (!l) {
      error_ = l.error().Text();
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeCore() {
    if (listener_) (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  std::vector<protocol::Request> Received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }
  // Waits (briefly) until `n` requests have arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return received_.size() >= n; });
  }

 private:
  void Loop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      protocol::serverHTTP s;
      s.SetReqRespStream(c->get(), c->get());
      auto req = s.ReceiveRequest();
      if (!req) continue;
      protocol::Response resp;
      if (answer_) {
        resp = answer_(*req);
      } else {
        resp.Status = 200;
        resp.Body = "ok";
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        received_.push_back(*req);
      }
      cv_.notify_all();
      if (resp.Status != 0) (void)s.SendResponse(resp);
      (void)(*c)->Close();
    }
  }

  std::string name_;
  Answer answer_;
  std::string error_;
  std::unique_ptr<pipes::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Request> received_;
};

}  // namespace vmwp::testutil
