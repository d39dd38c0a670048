// Local pipes: a named listen-and-accept on the server side and a dial with a time limit on the
// client side, each giving a bidirectional byte-stream connection. The agent core and the
// plugin talk only through these.
//
// What callers rely on, on every platform:
//   * CreatePipe: once it returns, the name exists, so a dial waits for the server instead of
//     failing; a second listener (this or another process) cannot take the name while this
//     one is open: "open NAME: <access denied>". Nor is a live listener of any other program
//     replaced; only a name that nobody serves any more (left by a dead process) is taken over.
//   * Accept: blocks until a client has connected and returns the one that has waited longest.
//     From CreatePipe on, clients connect into the listener's queue whether or not an Accept is
//     running, and wait there, connected, for their turn: concurrent clients are all let in and
//     served one after the other, in the order they came. The pipe is busy only while the
//     queue is full (about kAcceptQueue clients): a client that dials then waits, within its
//     own time limit, until an Accept makes room. Running out of descriptors does not end
//     Accept: it pauses and tries again until a connection can be taken or the listener is
//     closed.
//   * Listener Close: a pending and every later Accept fails with ErrClosed ("use of closed
//     network connection"); clients still waiting in the queue see their connection end (end of
//     stream); closing again does nothing. Safe from another thread.
//   * DialPipe: a connected stream; or at once "open NAME: <not found>" when the name does not
//     exist (whatever the time limit); or ErrTimeout ("i/o timeout") when the pipe stays busy
//     beyond the limit.
//   * Conn Read: the bytes available (at least one) or io::ErrEOF once the peer has closed;
//     Write: all bytes or an error (a closed peer gives the system's broken-pipe text);
//     Close: releases the connection; pending and later operations fail.
//   * Deadlines: an operation still blocked when its deadline passes fails with ErrTimeout. A
//     zero time point means no deadline (the default).
//
// A connection carries exactly the bytes its two ends write; nothing of its own. Any program
// that speaks over the platform's local transport can be the peer.
//
// Errors are "open" or "read"/"write", a blank, the pipe name, ": " and the system's text.
// Nothing here logs and nothing retries beyond the dial's wait and Accept's pause.
//
// The implementation is chosen by the build (posix/ on Unix-like systems, windows/ on Windows);
// callers include only this header.
//
// Thread-safety: a Listener may be used by one accepting thread while another closes it. A
// Conn is used by one thread at a time, except Close, which may come from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/io/io.h"
#include "common/pipes/pipe_config.h"
#include "common/runtime/error.h"
#include "common/runtime/result.h"

namespace vmwp::pipes {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline{} means none

// "use of closed network connection": the listener was closed.
extern const Error ErrClosed;
// "i/o timeout": a dial's time limit or a deadline passed.
extern const Error ErrTimeout;
// "file has already been closed": the connection was used after Close.
extern const Error ErrConnClosed;

// Clients that can wait connected for Accept before the pipe counts as busy. The system decides
// the exact edge (Linux admits one more; Windows keeps one instance fewer listening, the most a
// single wait can watch).
inline constexpr int kAcceptQueue = 64;

// The network name of every pipe address.
inline constexpr std::string_view kNetwork = "pipe";

struct PipeAddr {
  std::string name;  // the pipe name as the caller gave it
  std::string_view Network() const { return kNetwork; }
  const std::string& String() const { return name; }
};

class Conn : public io::Reader, public io::Writer {
 public:
  using io::Writer::Write;
  virtual Error Close() = 0;
  virtual PipeAddr LocalAddr() const = 0;
  virtual PipeAddr RemoteAddr() const = 0;
  virtual void SetDeadline(Deadline d) = 0;
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;  // closes the listener
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual Error Close() = 0;
  virtual PipeAddr Addr() const = 0;
};

class ServerPipe {
 public:
  virtual ~ServerPipe() = default;
  virtual Result<std::unique_ptr<Listener>> CreatePipe(const std::string& name,
                                                        const PipeConfig& cfg) = 0;
};

class ClientPipe {
 public:
  virtual ~ClientPipe() = default;
  // `timeout`: how long to wait while the pipe is busy; absent means the pipe's default wait
  // (50 ms, a named pipe's default).
  virtual Result<std::unique_ptr<Conn>> DialPipe(const std::string& name,
                                                  std::optional<std::chrono::nanoseconds> timeout) = 0;
};

// The process-wide implementations (chosen once, at first use).
ServerPipe& GetPipeServer();
ClientPipe& GetPipeClient();

// The local pipe prefix of Windows-style names.
inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

// Where a pipe name lives on this system: the socket path on Unix-like systems (see posix/),
// the name itself on Windows. An unusable name is an error "open NAME: <reason>".
Result<std::string> ResolvePipePath(std::string_view name);

}  // namespace vmwp::pipes
