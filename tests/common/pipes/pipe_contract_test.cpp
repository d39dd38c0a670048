// What callers rely on from a pipe implementation (see pipe.h), independent of the platform.
#include "pipe_contract.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "testutil/blocked.h"
#include "testutil/system_texts.h"

namespace vmwp::pipes::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kLong = std::chrono::seconds(30);

// A listener with a thread that accepts `n` connections into `conns` when told to.
struct Server {
  std::unique_ptr<Listener> l;
  std::vector<std::unique_ptr<Conn>> conns;

  Error AcceptOne() {
    auto c = l->Accept();
    if (!c) return c.error();
    conns.push_back(std::move(*c));
    return {};
  }
};

std::string ReadAllFrom(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = c.Read(buf, sizeof buf);
    if (!got) {
      EXPECT_TRUE(Is(got.error(), io::ErrEOF)) << got.error().Text();
      return out;
    }
    out.append(buf, *got);
  }
}

TEST_P(PipeContract, ANameHasOneListenerAtATime) {
  const auto& p = GetParam();
  std::string name = p.fresh_name();
  auto first = p.server().CreatePipe(name, {});
  ASSERT_TRUE(first) << first.error().Text();
  auto second = p.server().CreatePipe(name, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "open " + name + ": " + testutil::PipeAccessDeniedText());
  // Once the first is closed the name is free again.
  ASSERT_FALSE((*first)->Close());
  auto third = p.server().CreatePipe(name, {});
  EXPECT_TRUE(third) << third.error().Text();
  EXPECT_EQ((*third)->Addr().String(), name);
  EXPECT_EQ((*third)->Addr().Network(), "pipe");
}

TEST_P(PipeContract, DialingAMissingNameFailsAtOnce) {
  const auto& p = GetParam();
  std::string name = p.fresh_name();
  auto start = Clock::now();
  auto c = p.client().DialPipe(name, kLong);
  auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "open " + name + ": " + testutil::PipeNotFoundText());
  EXPECT_LT(took, 1s) << "no waiting for a name that does not exist";
}

TEST_P(PipeContract, BytesTravelBothWaysAndCloseIsEndOfStream) {
  const auto& p = GetParam();
  std::string name = p.fresh_name();
  auto l = p.server().CreatePipe(name, {});
  ASSERT_TRUE(l) << l.error().Text();
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);

  std::string server_got;
  std::thread server([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().Text();
    server_got = ReadAllFrom(**c);  // until the client closes its end
    ASSERT_FALSE((*c)->Close());
  });
  auto c = p.client().DialPipe(name, kLong);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Write(big));
  ASSERT_FALSE((*c)->Close());
  server.join();
  EXPECT_EQ(server_got, big);
  // Used after Close: the connection says so.
  char b;
  EXPECT_TRUE(Is((*c)->Read(&b, 1).error(), ErrConnClosed));
  EXPECT_TRUE(Is((*c)->Write("x", 1), ErrConnClosed));
  EXPECT_TRUE(Is((*c)->Close(), ErrConnClosed));
}

TEST_P(PipeContract, ReadingAfterThePeerClosedIsEndOfStreamAndWritingFails) {
  const auto& p = GetParam();
  std::string name = p.fresh_name();
  auto l = p.server().CreatePipe(name, {});
  ASSERT_TRUE(l);
  std::thread server([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    ASSERT_FALSE((*c)->Write(std::string_view("bye")));
    ASSERT_FALSE((*c)->Close());
  });
  auto c = p.client().DialPipe(name, kLong);
  ASSERT_TRUE(c) << c.error().Text();
  server.join();
  EXPECT_EQ(ReadAllFrom(**c), "bye");
  char b;
  auto again = (*c)->Read(&b, 1);
  EXPECT_TRUE(Is(again.error(), io::ErrEOF)) << "end of stream stays end of stream";
  Error w;
  for (int i = 0; i < 3 && !w; ++i) w = (*c)->Write("data", 4);  // the first may still be buffered
  EXPECT_TRUE(w) << "writing to a closed peer fails";
}

// Polls `cond` every few milliseconds until it holds (true) or `limit` passes (false).
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads exactly `n` bytes.
std::string ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(out.data() + got, n - got);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return out.substr(0, got);
    }
    got += *r;
  }
  return out;
}

// A listener of `p` on a fresh name (put in `name`), held by `s`.
void Listen(const PipeImpl& p, std::string& name, Server& s) {
  name = p.fresh_name();
  auto l = p.server().CreatePipe(name, {});
  ASSERT_TRUE(l) << l.error().Text();
  s.l = std::move(*l);
}

// A client's number as the four digits it writes.
std::string Tag(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%04d", i);
  return b;
}

// While the server is busy with one exchange, clients that dial together are all let in at once
// (none waits for a dial's limit, none is refused), and each is served in its turn.
TEST_P(PipeContract, ConcurrentClientsAllGetInWhileTheServerIsBusy) {
  const auto& p = GetParam();
  std::string name;
  Server s;
  ASSERT_NO_FATAL_FAILURE(Listen(p, name, s));
  std::thread first_accept([&] { ASSERT_FALSE(s.AcceptOne()); });
  auto busy = p.client().DialPipe(name, kLong);
  ASSERT_TRUE(busy) << busy.error().Text();
  first_accept.join();

  constexpr int kClients = 50;
  std::atomic<int> connected{0};
  std::vector<std::string> echoed(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // A short limit: getting in must not depend on waiting for the busy server.
      auto c = p.client().DialPipe(name, 2s);
      ASSERT_TRUE(c) << "client " << i << ": " << c.error().Text();
      ++connected;
      ASSERT_FALSE((*c)->Write(Tag(i)));
      echoed[i] = ReadN(**c, 4);
    });
  }
  // Every client is connected while the server still has not accepted a second time.
  ASSERT_TRUE(Eventually([&] { return connected.load() == kClients; }, 20s))
      << connected.load() << " of " << kClients << " clients got in";
  for (int i = 0; i < kClients; ++i) {
    auto c = s.l->Accept();
    ASSERT_TRUE(c) << c.error().Text();
    const std::string tag = ReadN(**c, 4);
    ASSERT_FALSE((*c)->Write(tag));
    ASSERT_FALSE((*c)->Close());
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(echoed[i], Tag(i));
}

// Clients are taken in the order they came. A full queue makes the pipe busy: a dial then waits
// within its limit ("i/o timeout" after it) and gets in, last in line, once an Accept makes room.
TEST_P(PipeContract, AcceptTakesClientsInTheirOrderAndAFullQueueIsBusy) {
  const auto& p = GetParam();
  std::string name;
  Server s;
  ASSERT_NO_FATAL_FAILURE(Listen(p, name, s));

  // Fill the queue, one client after the other, each marked with its number.
  std::vector<std::unique_ptr<Conn>> waiting;
  for (;;) {
    auto c = p.client().DialPipe(name, 300ms);
    if (!c) {
      ASSERT_TRUE(Is(c.error(), ErrTimeout)) << c.error().Text();
      break;
    }
    ASSERT_FALSE((*c)->Write(Tag(static_cast<int>(waiting.size()))));
    waiting.push_back(std::move(*c));
    ASSERT_LE(waiting.size(), static_cast<size_t>(kAcceptQueue + 1)) << "the queue has no bound";
  }
  const int queued = static_cast<int>(waiting.size());
  EXPECT_GE(queued, kAcceptQueue - 1) << "the queue holds about kAcceptQueue clients";

  // Full: a dial fails with "i/o timeout", after its limit and not long after.
  auto start = Clock::now();
  auto refused = p.client().DialPipe(name, 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "i/o timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);

  // A dial with room in its limit waits until the server accepts, then gets in.
  std::atomic<pid_t> dialer{0};
  std::atomic<bool> dial_waited{false};
  Clock::time_point accepted_at{};
  std::thread server([&] {
    dial_waited = testutil::WaitUntilBlocked(dialer);
    accepted_at = Clock::now();
    EXPECT_FALSE(s.AcceptOne());
  });
  dialer = testutil::ThisThreadId();
  auto late = p.client().DialPipe(name, 10s);
  const auto done = Clock::now();
  server.join();
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_TRUE(dial_waited.load()) << "the dial waits while the queue is full";
  EXPECT_GE(done, accepted_at) << "the dial must not complete before the server accepts";
  ASSERT_FALSE((*late)->Write(std::string_view("late")));

  // Taken in the order they came, the late client last (the refused dial left nothing behind).
  EXPECT_EQ(ReadN(*s.conns[0], 4), Tag(0));
  for (int i = 1; i < queued; ++i) {
    Error e = s.AcceptOne();
    ASSERT_FALSE(e) << e.Text();
    ASSERT_EQ(ReadN(*s.conns.back(), 4), Tag(i)) << "accepted as number " << i;
  }
  Error e = s.AcceptOne();
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(ReadN(*s.conns.back(), 4), "late");
}

TEST_P(PipeContract, ClosingTheListenerEndsPendingAndLaterAccepts) {
  const auto& p = GetParam();
  const std::string name = p.fresh_name();
  auto l = p.server().CreatePipe(name, {});
  ASSERT_TRUE(l);
  // A client waiting in the queue when the listener closes sees its connection end.
  auto queued = p.client().DialPipe(name, kLong);
  ASSERT_TRUE(queued) << queued.error().Text();
  ASSERT_FALSE((*l)->Close());
  char b;
  auto r = (*queued)->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), io::ErrEOF)) << r.error().Text();

  l = p.server().CreatePipe(name, {});
  ASSERT_TRUE(l) << l.error().Text();
  Error pending;
  std::atomic<pid_t> acceptor{0};
  std::thread t([&] {
    acceptor = testutil::ThisThreadId();
    auto c = (*l)->Accept();
    pending = c ? Error() : c.error();
  });
  EXPECT_TRUE(testutil::WaitUntilBlocked(acceptor)) << "Accept waits for a client";
  EXPECT_FALSE((*l)->Close());
  t.join();
  EXPECT_TRUE(Is(pending, ErrClosed));
  EXPECT_EQ(pending.Text(), "use of closed network connection");
  auto later = (*l)->Accept();
  ASSERT_FALSE(later);
  EXPECT_TRUE(Is(later.error(), ErrClosed));
  EXPECT_FALSE((*l)->Close()) << "closing again does nothing";
}

TEST_P(PipeContract, DeadlinesAndCloseEndABlockedRead) {
  const auto& p = GetParam();
  std::string name = p.fresh_name();
  auto l = p.server().CreatePipe(name, {});
  ASSERT_TRUE(l);
  std::unique_ptr<Conn> server_side;
  std::thread t([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    server_side = std::move(*c);
  });
  auto c = p.client().DialPipe(name, kLong);
  ASSERT_TRUE(c);
  t.join();

  // A silent peer: the deadline ends the read, not before it.
  auto start = Clock::now();
  server_side->SetReadDeadline(start + 200ms);
  char b;
  auto r = server_side->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_GE(Clock::now() - start, 200ms);
  server_side->SetReadDeadline({});

  // Close from another thread ends a read that has no deadline.
  std::atomic<pid_t> reader{testutil::ThisThreadId()};
  std::thread closer([&] {
    EXPECT_TRUE(testutil::WaitUntilBlocked(reader)) << "the read waits";
    EXPECT_FALSE(server_side->Close());
  });
  auto r2 = server_side->Read(&b, 1);
  closer.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrConnClosed) || Is(r2.error(), io::ErrEOF)) << r2.error().Text();
  // The client sees its peer gone.
  auto r3 = (*c)->Read(&b, 1);
  EXPECT_TRUE(Is(r3.error(), io::ErrEOF));
}


// A peer that takes the connection and never reads: once the pipe's buffers are full a write
// waits, and only a deadline (its own or the common one) or a close ends it.
TEST_P(PipeContract, DeadlinesAndCloseEndABlockedWrite) {
  const auto& p = GetParam();
  std::string name = p.fresh_name();
  auto l = p.server().CreatePipe(name, {});
  ASSERT_TRUE(l);
  std::unique_ptr<Conn> server_side;
  std::thread t([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    server_side = std::move(*c);
  });
  auto c = p.client().DialPipe(name, kLong);
  ASSERT_TRUE(c);
  t.join();
  ASSERT_TRUE(server_side);
  const std::string big(16 << 20, 'x');  // far more than any pipe buffers

  struct Case {
    const char* name;
    bool write_deadline;  // SetWriteDeadline, else SetDeadline
  };
  for (const Case& k : {Case{"write deadline", true}, Case{"common deadline", false}}) {
    SCOPED_TRACE(k.name);
    auto start = Clock::now();
    if (k.write_deadline) {
      server_side->SetWriteDeadline(start + 300ms);
    } else {
      server_side->SetDeadline(start + 300ms);
    }
    Error err = server_side->Write(big);
    auto took = Clock::now() - start;
    EXPECT_TRUE(Is(err, ErrTimeout)) << err.Text();
    EXPECT_EQ(err.Text(), "i/o timeout");
    EXPECT_GE(took, 300ms) << "not before the deadline";
    EXPECT_LT(took, 10s);
    server_side->SetDeadline({});
  }

  // A read deadline does not bound a write: with only a read deadline passed, the write still
  // waits, until a close from another thread ends it.
  server_side->SetReadDeadline(Clock::now() - 1s);
  std::atomic<pid_t> writer{testutil::ThisThreadId()};
  std::atomic<bool> write_waited{false};
  std::thread closer([&] {
    write_waited = testutil::WaitUntilBlocked(writer);
    EXPECT_FALSE(server_side->Close());
  });
  Error err = server_side->Write(big);
  closer.join();
  EXPECT_TRUE(write_waited.load()) << "the write waits for the silent peer";
  EXPECT_TRUE(err) << "a write ended by close fails";

  // The peer still gets the bytes written before, in order, and then the end of the stream.
  size_t total = 0;
  char buf[65536];
  for (;;) {
    auto r = (*c)->Read(buf, sizeof buf);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), io::ErrEOF)) << r.error().Text();
      break;
    }
    for (size_t i = 0; i < *r; ++i) ASSERT_EQ(buf[i], 'x');
    total += *r;
  }
#ifndef _WIN32
  // A Windows named pipe delivers nothing of a write that was cancelled, and every write above
  // ended that way: only the end of the stream is promised there.
  EXPECT_GT(total, 0u);
#endif
}

}  // namespace
}  // namespace vmwp::pipes::testing
