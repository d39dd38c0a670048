// The named-pipe implementation: the contract suite, plus what only this platform has (names,
// security descriptors, plain Win32 peers, a name held by another program).
#include <windows.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "pipe_contract.h"
#include "platform/windows/wide.h"

namespace vmwp::pipes::testing {
namespace {

using namespace std::chrono_literals;
using platform::win::ErrorText;
using platform::win::Widen;

// The process id keeps names apart between test programs running at once, and the counter keeps
// them apart within one. In process 812 the third call gives "vmwp-test-812-2". The counter is
// atomic, so threads may ask for names at the same time.
std::string FreshBase() {
  static std::atomic<int> n{0};
  return "vmwp-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++);
}

std::string FreshName() { return std::string(kPipePrefix) + FreshBase(); }

// The label becomes part of each test's name, so googletest needs it to be unique within the suite
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Windows, PipeContract,
                         ::testing::Values(PipeImpl{"windows", &GetPipeServer, &GetPipeClient, &FreshName}),
                         [](const auto& info) { return info.param.label; });

TEST(WindowsPipeNames, BareNamesLiveUnderThePipePrefix) {
  struct Case {
    std::string given;
    Result<std::string> want;
  };
  const std::string base = FreshBase();
  auto resolved = ResolvePipePath(base);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(*resolved, R"(\\.\pipe\)" + base);
  // The prefix is matched without regard to case, and the caller's spelling comes back untouched.
  auto kept = ResolvePipePath(R"(\\.\PIPE\)" + base);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, R"(\\.\PIPE\)" + base) << "a full name is used as it is";
  // Both kinds of separator turn into '-', while the drive's colon stays.
  auto path = ResolvePipePath(R"(C:\tmp\vmwp/core)");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, R"(\\.\pipe\C:-tmp-vmwp-core)") << "a path names one pipe";
  // Refused are an empty name, the prefix with nothing after it, and a further backslash behind
  // the prefix.
  for (std::string bad : {std::string(), std::string(R"(\\.\pipe\)"), std::string(R"(\\.\pipe\a\b)")}) {
    SCOPED_TRACE(bad);
    auto r = ResolvePipePath(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("open " + bad + ": "));
  }

  // A listener made under the bare name is dialled under the full one; addresses keep the
  // name as each caller gave it.
  auto l = GetPipeServer().CreatePipe(base, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Addr().String(), base);
  // The accepting side runs on its own thread so that this one can dial. An ASSERT inside the
  // lambda leaves only the lambda.
  std::thread t([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().Text();
    // Write returns an error value, so false means success.
    EXPECT_FALSE((*c)->Write(std::string_view("hi")));
  });
  auto c = GetPipeClient().DialPipe(R"(\\.\pipe\)" + base, 5s);
  // Join before any assertion on c: an ASSERT that returned earlier would destroy a joinable
  // std::thread, which ends the whole program. It also means "hi" must still be readable after the
  // server's c has gone out of scope.
  t.join();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().String(), R"(\\.\pipe\)" + base);
  char buf[2];
  size_t got = 0;
  // A byte stream may deliver "hi" in two reads, so the count is added up until both bytes are
  // there.
  while (got < 2) {
    auto r = (*c)->Read(buf + got, 2 - got);
    ASSERT_TRUE(r) << r.error().Text();
    got += *r;
  }
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST(WindowsPipes, SecurityDescriptors) {
  // A descriptor that is no SDDL text fails before anything is created.
  PipeConfig bad;
  bad.SecurityDescriptor = "not a descriptor";
  // Both creations use this one name, so the second shows whether the first left anything behind.
  const std::string name = FreshName();
  auto r = GetPipeServer().CreatePipe(name, bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("convert not a descriptor: "));
  EXPECT_GT(r.error().Text().size(), std::string("convert not a descriptor: ").size()) << "the system's reason";
  auto free_again = GetPipeServer().CreatePipe(name, {});
  EXPECT_TRUE(free_again) << "a failed creation holds no name";

  // A valid descriptor (full access for the owner and the system) gives a working pipe.
  PipeConfig owner;
  // The P marks the access list as protected: no inherited entries are added to the two given
  // here.
  owner.SecurityDescriptor = "D:P(A;;GA;;;OW)(A;;GA;;;SY)";
  const std::string guarded = FreshName();
  auto l = GetPipeServer().CreatePipe(guarded, owner);
  ASSERT_TRUE(l) << l.error().Text();
  std::thread t([&] { EXPECT_TRUE((*l)->Accept()); });
  auto c = GetPipeClient().DialPipe(guarded, 5s);
  t.join();
  EXPECT_TRUE(c) << c.error().Text();
}

TEST(WindowsPipes, ANameHeldByAnotherProgramIsNotTaken) {
  // A plain server of some other program, made without the first-instance flag.
  const std::string name = FreshName();
  // Unlimited instances rule out a refusal for lack of a free instance, so the error expected
  // below can only come from the name already being in use.
  HANDLE other = ::CreateNamedPipeW(Widen(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  auto r = GetPipeServer().CreatePipe(name, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + name + ": " + ErrorText(ERROR_ACCESS_DENIED));
  ::CloseHandle(other);
  // Windows drops a pipe name when its last handle is closed, so this has to come after
  // CloseHandle.
  auto later = GetPipeServer().CreatePipe(name, {});
  EXPECT_TRUE(later) << "the name is free once the other program has gone";
}

TEST(WindowsPipes, PlainWin32PeersSeeOnlyTheCallersBytes) {
  const std::string name = FreshName();
  auto l = GetPipeServer().CreatePipe(name, {});
  ASSERT_TRUE(l);
  const std::string req = "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  std::string server_got;
  std::thread server([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().Text();
    char buf[64];
    // Each read asks for no more than is still missing. The loop thus stops at the request's exact
    // length and doesn't wait for bytes from a client that is itself waiting for the answer.
    while (server_got.size() < req.size()) {
      auto r = (*c)->Read(buf, std::min(sizeof buf, req.size() - server_got.size()));
      ASSERT_TRUE(r) << r.error().Text();
      server_got.append(buf, *r);
    }
    EXPECT_FALSE((*c)->Write(std::string_view("answer")));
    // This close is what ends the client's read loop below.
    EXPECT_FALSE((*c)->Close());
  });
  // A client of another program: a plain blocking handle, bytes in and out, nothing more.
  const std::wstring wname = Widen(name);
  HANDLE h = INVALID_HANDLE_VALUE;
  // Opening fails with ERROR_PIPE_BUSY while every instance is taken. The wait lasts up to a
  // second for a free one, but doesn't reserve it, so the open is tried again, at most 100 times.
  for (int i = 0; i < 100 && h == INVALID_HANDLE_VALUE; ++i) {
    h = ::CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeW(wname.c_str(), 1000);
  }
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ErrorText(::GetLastError());
  DWORD put = 0;
  ASSERT_TRUE(::WriteFile(h, req.data(), static_cast<DWORD>(req.size()), &put, nullptr));
  std::string reply;
  char buf[64];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) reply.append(buf, got);
  // The code is saved before CloseHandle, which may overwrite the thread's last error.
  const DWORD end = ::GetLastError();
  ::CloseHandle(h);
  server.join();
  EXPECT_EQ(server_got, req) << "the connection carries exactly the peer's bytes";
  EXPECT_EQ(reply, "answer");
  // The read loop also stops on a successful read of zero bytes; this check tells that apart from
  // a closed pipe.
  EXPECT_EQ(end, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "the server's close is the end of the stream";
}

}  // namespace
}  // namespace vmwp::pipes::testing
