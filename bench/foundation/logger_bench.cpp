// Cost of one log line: level check, formatting, line assembly and the write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include "common/logger/logger.h"

namespace {

using namespace vmwp;

logger::Log& FileLogger() {
  static logger::Log* l = [] {
    logger::Config c;
    c.Name = "bench-file";
    c.FileName = "/tmp/vmwp-bench-" + std::to_string(::getpid()) + ".log";
    c.ServiceName = "VMWARE-PLUGIN";
    c.MaxSize = 100;
    auto r = logger::Create(c);
    return *r;
  }();
  return *l;
}

class NullWriter final : public logger::Writer {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

logger::Log& MemoryLogger() {
  static logger::Log* l = [] {
    logger::Config c;
    c.Name = "bench-null";
    c.Dest = logger::Destination::Discard;
    c.ServiceName = "VMWARE-PLUGIN";
    auto r = logger::Create(c);
    (*r)->SetWriter(std::make_shared<NullWriter>());
    return *r;
  }();
  return *l;
}

const std::string kTx = "0f8c2d4e-5a61-4b7f-9c3e-2a1b6d7e8f90";

// Formatting and assembly only (the writer drops the line).
void BM_LogLineFormat(benchmark::State& state) {
  logger::Log& log = MemoryLogger();
  Error err = Error::New("dial unix /run/vmwp/VmwareToCore: connect: no such file or directory");
  for (auto _ : state) {
    log.Error(kTx, "HostNotActiveError", "Host with IP %q is not active Error : %v", "10.0.0.15", err);
  }
}
BENCHMARK(BM_LogLineFormat);

// The whole line including the write to the log file.
void BM_LogLineToFile(benchmark::State& state) {
  logger::Log& log = FileLogger();
  for (auto _ : state) {
    log.Info(kTx, "Successfully send heartbeat for: %q counter %d", "10.0.0.15", 42);
  }
  std::string path = log.GetConfig().FileName;
  std::remove(path.c_str());
}
BENCHMARK(BM_LogLineToFile);

// A message below the configured level costs only the level check.
void BM_LogLineFiltered(benchmark::State& state) {
  logger::Log& log = MemoryLogger();
  for (auto _ : state) log.Debug(kTx, "Host reconnection listener activated %d", 1);
}
BENCHMARK(BM_LogLineFiltered);

}  // namespace
