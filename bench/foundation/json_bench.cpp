// Encoding a record of 50 members to JSON (compact and indented), and decoding it back.
#include <benchmark/benchmark.h>

#include "common/json/json.h"

namespace {

using namespace vmwp;

// A flat record with 50 named members, as the inventory and asset records look.
struct Flat {
  std::string s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15, s16, s17, s18, s19;
  // None of these members has an initializer, so it is the empty braces of Flat f{} in Sample that
  // set the numbers and flags to zero.
  long long n0, n1, n2, n3, n4, n5, n6, n7, n8, n9;
  bool b0, b1, b2, b3, b4;
  double d0, d1, d2, d3, d4;
  std::vector<std::string> l0, l1, l2, l3, l4;
  std::map<std::string, std::string> m0, m1, m2;
  Time t0, t1;
};

// The pointer has no name and is never read; its type alone picks this overload for Flat. Each
// entry ties a JSON name to one member, so a new member of Flat also needs an entry here.
constexpr auto JsonFields(const Flat*) {
  using json::Field;
  using json::kOmitEmpty;
  using F = Flat;
  // The names do not follow the members' own names, and one of them, "name<&>", puts characters
  // special to HTML into a member name as well as into the values. Three entries carry kOmitEmpty:
  // s19, l2 and m2.
  return std::tuple{
      Field("hostName", &F::s0), Field("osType", &F::s1), Field("osName", &F::s2), Field("osVersion", &F::s3),
      Field("serial", &F::s4), Field("macAddress", &F::s5), Field("processorId", &F::s6), Field("cpuModel", &F::s7),
      Field("vendor", &F::s8), Field("model", &F::s9), Field("uuid", &F::s10), Field("biosSerial", &F::s11),
      Field("biosVersion", &F::s12), Field("name<&>", &F::s13), Field("fullName", &F::s14), Field("build", &F::s15),
      Field("locale", &F::s16), Field("apiType", &F::s17), Field("apiVersion", &F::s18),
      Field("instanceUuid", &F::s19, kOmitEmpty), Field("cpuCores", &F::n0), Field("cpuThreads", &F::n1),
      Field("cpuMhz", &F::n2), Field("memoryMB", &F::n3), Field("numNics", &F::n4), Field("numHBAs", &F::n5),
      Field("diskGB", &F::n6), Field("vmCount", &F::n7), Field("uptime", &F::n8), Field("counter", &F::n9),
      Field("connected", &F::b0), Field("maintenance", &F::b1), Field("poweredOn", &F::b2), Field("vmotion", &F::b3),
      Field("ha", &F::b4), Field("cpuUsage", &F::d0), Field("memUsage", &F::d1), Field("diskUsage", &F::d2),
      Field("netUsage", &F::d3), Field("ratio", &F::d4), Field("ips", &F::l0), Field("dns", &F::l1),
      Field("tags", &F::l2, kOmitEmpty), Field("datastores", &F::l3), Field("networks", &F::l4),
      Field("labels", &F::m0), Field("props", &F::m1), Field("extra", &F::m2, kOmitEmpty),
      Field("bootTime", &F::t0), Field("timestamp", &F::t1)};
}

Flat Sample() {
  // Members not assigned below keep their zero or empty value: b1 and b3 stay false, and l2 and m2
  // stay empty. Those two are marked kOmitEmpty, while s19 has the same mark but gets a value, so
  // the flag is met in both states.
  Flat f{};
  std::string* strs[] = {&f.s0, &f.s1, &f.s2, &f.s3, &f.s4, &f.s5, &f.s6, &f.s7, &f.s8, &f.s9,
                         &f.s10, &f.s11, &f.s12, &f.s13, &f.s14, &f.s15, &f.s16, &f.s17, &f.s18, &f.s19};
  int i = 0;
  // The counter follows the order of the array, so s0 becomes "value-0 with <tag> & text" and s19
  // ends up with "value-19 with <tag> & text". Each string thus holds <, > and &.
  for (auto* s : strs) *s = "value-" + std::to_string(i++) + " with <tag> & text";
  f.n0 = 24; f.n1 = 48; f.n2 = 2600; f.n3 = 262144; f.n4 = 4; f.n5 = 2; f.n6 = 4096; f.n7 = 40; f.n8 = 123456; f.n9 = 99999;
  f.b0 = true; f.b2 = true; f.b4 = true;
  f.d0 = 12.5; f.d1 = 73.25; f.d2 = 0.125; f.d3 = 1e-3; f.d4 = 3.14159;
  f.l0 = {"10.0.0.5", "10.0.0.6", "fe80::1"};
  f.l1 = {"10.0.0.1"};
  f.l3 = {"datastore1", "datastore2", "nfs-share"};
  f.l4 = {"VM Network", "Management Network"};
  f.m0 = {{"env", "prod"}, {"site", "a"}};
  f.m1 = {{"k1", "v1"}, {"k2", "v2"}, {"k3", "v3"}};
  f.t0 = Time::FromUnix(1706696100, 120000000);
  f.t1 = Time::FromUnix(1706699999);
  return f;
}

void BM_Encode50Members(benchmark::State& state) {
  Flat f = Sample();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = json::Marshal(f);
    // Overwritten on each pass, not summed, so the counter shows the size of one encoded record.
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode50Members);

// Uses the same record as BM_Encode50Members, so the difference between the two times is the cost
// of indenting.
void BM_Encode50MembersIndented(benchmark::State& state) {
  Flat f = Sample();
  for (auto _ : state) {
    auto r = json::MarshalIndent(f);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Encode50MembersIndented);

void BM_Decode50Members(benchmark::State& state) {
  // The compact text is made once, before the loop, so encoding is not part of the decode time.
  std::string text = *json::Marshal(Sample());
  for (auto _ : state) {
    // A fresh record for each pass keeps strings, lists and maps from reusing memory of the
    // previous one; building and destroying it is therefore timed too.
    Flat f;
    Error e = json::Unmarshal(text, f);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Decode50Members);

}  // namespace
