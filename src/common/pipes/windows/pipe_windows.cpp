// Local pipes over Windows named pipes.
//
// Names. "\\.\pipe\NAME" is used as it is; a bare NAME means "\\.\pipe\NAME", and a path
// ("C:\dir\core", "/tmp/x/core") the pipe named by it with '-' for each separator. The address
// of every listener and connection is the name as the caller gave it.
//
// Listening. CreatePipe makes the first instance of the name with the first-instance flag (so a
// second listener of this or any other process fails with the system's access-denied text),
// duplex, overlapped, byte type (message type when asked for) and byte read mode, remote
// clients rejected (retried without that flag for systems that do not know it), unlimited
// instances, the configured buffer sizes (64 KiB where the configuration says 0), the default
// wait of 50 ms, and the security descriptor converted from its SDDL text when one is given.
// Before that, a named mutex per pipe name is taken for the listener's life and a name that
// another program already serves is refused (Wine does not honour the first-instance flag). A client handle is then opened to
// that first instance and closed at once: the instance stays, holding the name, but can never
// take a client. The listener's queue is kListening (63) further instances, each waiting in an
// overlapped ConnectNamedPipe from creation on, whether or not an Accept runs: clients connect to
// them and wait, connected, for their turn. Accept returns the client that has waited longest
// (instances take clients in the order they began listening) and puts a new instance in its
// place. Only while every instance holds a waiting client is the pipe busy: a dialling client
// then waits within its limit.
//
// Dialling. CreateFileW (read and write, no sharing, overlapped, anonymous impersonation
// level). A busy pipe (all instances taken) is waited for with WaitNamedPipeW for the time that
// remains (the pipe's default wait when the caller gives no limit) and opened again; a wait that
// runs out is "i/o timeout". Any other failure, a missing name above all, ends the dial at once.
// A pipe in message read mode is refused.
//
// I/O. Every read, write and connect is overlapped, with an event of its own, and waits on that
// event together with the object's close event and the operation's deadline. Close (of a
// connection or of the listener) signals the close event and cancels pending operations with
// CancelIoEx; a waiting call cancels its own operation, waits for the cancellation to complete
// (the buffer must not be released under the system) and reports the close. The handle itself is
// closed once no operation uses it any more.
//
// End of stream: the peer closed its end (broken pipe), or a read of a non-empty buffer
// returned no bytes (a zero-length message).
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <mutex>
#include <utility>

#include "common/pipes/pipe.h"
#include "common/runtime/ascii.h"
#include "common/runtime/format.h"
#include "common/runtime/thread_annotations.h"
#include "platform/windows/wide.h"

namespace vmwp::pipes {

const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrConnClosed = Error::New("file has already been closed");

namespace {

using platform::win::ErrorText;
using platform::win::Widen;

// The wait of a dial without a time limit while the pipe is busy: the pipe's default (50 ms).
constexpr DWORD kDefaultWait = NMPWAIT_USE_DEFAULT_WAIT;
constexpr DWORD kDefaultTimeoutMs = 50;

Error SysErr(std::string_view op, std::string_view name, DWORD code) {
  return Errorf("%s %s: %s", op, name, ErrorText(code));
}

Result<std::wstring> Resolve(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return SysErr("open", name, ERROR_INVALID_NAME);
  if (HasPrefixFold(name, kPipePrefix)) {
    if (name.size() == kPipePrefix.size() || name.find('\\', kPipePrefix.size()) != std::string_view::npos)
      return SysErr("open", name, ERROR_INVALID_NAME);
    return Widen(name);
  }
  // A file-system path (the Unix build takes it as a socket path) names one pipe: its
  // separators, which a pipe name cannot hold, become '-'.
  std::string base(name);
  std::replace(base.begin(), base.end(), '\\', '-');
  std::replace(base.begin(), base.end(), '/', '-');
  return Widen(std::string(kPipePrefix) + base);
}

// Milliseconds until `d` for a wait: INFINITE without a deadline, 0 once it has passed.
DWORD WaitMillis(Deadline d) {
  if (d == Deadline{}) return INFINITE;
  auto left = d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, 0x7FFFFFFF));
}

// A manual-reset event, closed with its owner.
struct Event {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (h != nullptr) ::CloseHandle(h);
  }
};

enum class Outcome { kDone, kClosed, kTimeout };

// Waits for the overlapped operation `ov` on `h` to complete, for `closed` to be signalled or for
// the deadline. On close or deadline the operation is cancelled and its completion awaited; an
// operation that completed anyway counts as done. `ok`/`err`/`got` describe the completion.
Outcome Await(HANDLE h, OVERLAPPED& ov, HANDLE closed, Deadline d, BOOL& ok, DWORD& err, DWORD& got) {
  HANDLE waits[2] = {ov.hEvent, closed};
  for (;;) {
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, WaitMillis(d));
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_TIMEOUT && d != Deadline{} && Clock::now() < d) continue;  // woke early (rounding)
    Outcome why = w == WAIT_TIMEOUT ? Outcome::kTimeout : Outcome::kClosed;
    ::CancelIoEx(h, &ov);
    ok = ::GetOverlappedResult(h, &ov, &got, TRUE);
    err = ok ? 0 : ::GetLastError();
    if (ok) return Outcome::kDone;
    return why;
  }
  ok = ::GetOverlappedResult(h, &ov, &got, TRUE);
  err = ok ? 0 : ::GetLastError();
  return Outcome::kDone;
}

bool PeerGone(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

// --- connection -------------------------------------------------------------------------------

class WinConn final : public Conn {
 public:
  WinConn(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  ~WinConn() override {
    (void)Close();
    MutexLock lk(mu_);
    while (active_ != 0) cv_.wait(lk);
  }

  Result<size_t> Read(char* p, size_t n) override {
    HANDLE h = Enter();
    if (h == nullptr) return ErrConnClosed;
    Result<size_t> r = DoRead(h, p, n);
    Leave();
    return r;
  }

  Error Write(const char* p, size_t n) override {
    HANDLE h = Enter();
    if (h == nullptr) return ErrConnClosed;
    Error e = DoWrite(h, p, n);
    Leave();
    return e;
  }

  Error Close() override {
    MutexLock lk(mu_);
    if (closed_) return ErrConnClosed;
    closed_ = true;
    ::SetEvent(closed_ev_.h);
    ::CancelIoEx(h_, nullptr);  // wakes a pending Read or Write
    if (active_ == 0) Release();
    return {};
  }

  PipeAddr LocalAddr() const override { return {name_}; }
  PipeAddr RemoteAddr() const override { return {name_}; }
  void SetDeadline(Deadline d) override {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  void SetReadDeadline(Deadline d) override { read_deadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) override { write_deadline_.store(d.time_since_epoch().count()); }

 private:
  static Deadline Load(const std::atomic<Clock::rep>& a) { return Deadline(Clock::duration(a.load())); }

  HANDLE Enter() {
    MutexLock lk(mu_);
    if (closed_) return nullptr;
    ++active_;
    return h_;
  }
  void Leave() {
    MutexLock lk(mu_);
    if (--active_ == 0) {
      if (closed_) Release();
      cv_.notify_all();
    }
  }
  void Release() REQUIRES(mu_) {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  bool IsClosed() {
    MutexLock lk(mu_);
    return closed_;
  }

  Result<size_t> DoRead(HANDLE h, char* p, size_t n) {
    if (n == 0) return size_t{0};
    if (eof_) return io::ErrEOF;
    Event done;
    OVERLAPPED ov{};
    ov.hEvent = done.h;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    BOOL ok = ::ReadFile(h, p, want, nullptr, &ov);
    DWORD err = ok ? 0 : ::GetLastError();
    DWORD got = 0;
    if (ok || err == ERROR_IO_PENDING || err == ERROR_MORE_DATA) {
      switch (Await(h, ov, closed_ev_.h, Load(read_deadline_), ok, err, got)) {
        case Outcome::kClosed: return ErrConnClosed;
        case Outcome::kTimeout: return ErrTimeout;
        case Outcome::kDone: break;
      }
    }
    if (ok || err == ERROR_MORE_DATA) {
      if (got > 0) return static_cast<size_t>(got);
      eof_ = true;  // a zero-length message: the peer's end of stream
      return io::ErrEOF;
    }
    if (err == ERROR_OPERATION_ABORTED && IsClosed()) return ErrConnClosed;
    if (PeerGone(err)) {
      eof_ = true;
      return io::ErrEOF;
    }
    return SysErr("read", name_, err);
  }

  Error DoWrite(HANDLE h, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      Event ev;
      OVERLAPPED ov{};
      ov.hEvent = ev.h;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
      BOOL ok = ::WriteFile(h, p + done, want, nullptr, &ov);
      DWORD err = ok ? 0 : ::GetLastError();
      DWORD put = 0;
      if (ok || err == ERROR_IO_PENDING) {
        switch (Await(h, ov, closed_ev_.h, Load(write_deadline_), ok, err, put)) {
          case Outcome::kClosed: return ErrConnClosed;
          case Outcome::kTimeout: return ErrTimeout;
          case Outcome::kDone: break;
        }
      }
      if (!ok) {
        if (err == ERROR_OPERATION_ABORTED && IsClosed()) return ErrConnClosed;
        return SysErr("write", name_, err);
      }
      done += put;
    }
    return {};
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  HANDLE h_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
  Event closed_ev_;
  bool eof_ = false;  // used by the one reading thread only
  const std::string name_;
  std::atomic<Clock::rep> read_deadline_{0};
  std::atomic<Clock::rep> write_deadline_{0};
};

// --- listener ---------------------------------------------------------------------------------

// Owns the self-relative security descriptor converted from SDDL.
struct SecurityDescriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SecurityDescriptor() = default;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (sd != nullptr) ::LocalFree(sd);
  }
};

struct InstanceSettings {
  std::wstring path;
  DWORD pipe_type = PIPE_TYPE_BYTE;
  DWORD in_size = 0, out_size = 0;
  PSECURITY_DESCRIPTOR sd = nullptr;
};

// One pipe instance; INVALID_HANDLE_VALUE and the system error on failure.
HANDLE NewInstance(const InstanceSettings& s, bool first, DWORD& err) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = s.sd;
  sa.bInheritHandle = FALSE;
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD mode = s.pipe_type | PIPE_READMODE_BYTE | PIPE_WAIT;
  HANDLE h = ::CreateNamedPipeW(s.path.c_str(), open_mode, mode | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
                                s.out_size, s.in_size, 0, &sa);
  if (h == INVALID_HANDLE_VALUE) {
    // Systems that do not know the remote-client flag refuse it as an invalid parameter.
    h = ::CreateNamedPipeW(s.path.c_str(), open_mode, mode, PIPE_UNLIMITED_INSTANCES, s.out_size, s.in_size, 0, &sa);
  }
  err = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  return h;
}

// Buffer sizes: the configured ones, or 64 KiB where the configuration leaves the choice to the
// system (0). Windows treats the sizes as a quota and grows buffers as needed, so a write there
// completes at once either way; Wine takes 0 literally, and every write would then wait for the
// peer to read.
DWORD BufferSize(int32_t configured) { return configured > 0 ? static_cast<DWORD>(configured) : 64u << 10; }

// A named mutex per pipe name, held for a listener's life: the first-instance flag already keeps
// a name to one listener on Windows, but Wine ignores that flag, so this module keeps the rule
// itself as well. Pipe names are case-insensitive; mutex names may not hold backslashes.
class NameLock {
 public:
  explicit NameLock(const std::wstring& pipe_path) {
    std::wstring key = L"Local\\vmwp-pipe-";
    for (wchar_t ch : pipe_path.substr(std::min(pipe_path.size(), kPipePrefix.size()))) {
      key.push_back(ch == L'\\' ? L'/' : static_cast<wchar_t>(::towlower(ch)));
    }
    h_ = ::CreateMutexW(nullptr, FALSE, key.c_str());
    if (h_ != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) Release();
  }
  NameLock(NameLock&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  NameLock& operator=(NameLock&&) = delete;
  ~NameLock() { Release(); }
  bool Held() const { return h_ != nullptr; }
  void Release() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Whether a server of any program has instances under the name (busy ones included). The wait
// is the shortest there is: a name that exists answers at once or times out, a missing one is
// "file not found".
bool NameExists(const std::wstring& pipe_path) {
  if (::WaitNamedPipeW(pipe_path.c_str(), 1)) return true;
  const DWORD err = ::GetLastError();
  return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND && err != ERROR_BAD_PATHNAME;
}

// How many instances wait for clients at once: one wait watches them all, beside the close event.
constexpr size_t kListening = MAXIMUM_WAIT_OBJECTS - 1;

// One instance of the listener's queue, with its pending connect.
struct Waiting {
  HANDLE inst = INVALID_HANDLE_VALUE;
  Event connected;  // signalled when a client has connected (or the connect failed)
  OVERLAPPED ov{};
  bool early = false;  // a client connected before the connect was issued: no I/O pending
};

class WinListener final : public Listener {
 public:
  WinListener(std::string name, InstanceSettings settings, std::unique_ptr<SecurityDescriptor> sd, NameLock lock,
              HANDLE first)
      : name_(std::move(name)), settings_(std::move(settings)), sd_(std::move(sd)), lock_(std::move(lock)),
        first_(first) {
    (void)Fill();  // clients may queue from now on; what fails here is tried again by Accept
  }
  ~WinListener() override { (void)Close(); }

  Result<std::unique_ptr<Conn>> Accept() override {
    {
      MutexLock lk(mu_);
      if (closed_) return ErrClosed;
      ++accepting_;
    }
    Result<std::unique_ptr<Conn>> r = DoAccept();
    {
      MutexLock lk(mu_);
      --accepting_;
    }
    cv_.notify_all();
    return r;
  }

  Error Close() override {
    {
      MutexLock lk(mu_);
      if (closed_) return {};
      closed_ = true;
      ::SetEvent(closed_ev_.h);
      while (accepting_ != 0) cv_.wait(lk);
    }
    // No Accept runs any more: the queue is this thread's. Clients still waiting in it see their
    // connection end.
    for (auto& w : queue_) Drop(*w);
    queue_.clear();
    ::CloseHandle(first_);
    first_ = INVALID_HANDLE_VALUE;
    lock_.Release();
    return {};
  }

  PipeAddr Addr() const override { return {name_}; }

 private:
  // Tops the queue up to kListening instances waiting for clients. Fails only when not one
  // instance can be made (the system's error); a shortfall is made up by a later call.
  Error Fill() {
    while (queue_.size() < kListening) {
      auto w = std::make_unique<Waiting>();
      DWORD err = 0;
      w->inst = NewInstance(settings_, false, err);
      if (w->inst == INVALID_HANDLE_VALUE) return queue_.empty() ? SysErr("accept", name_, err) : Error();
      err = Listen(*w);
      if (err == ERROR_NO_DATA) {
        ::CloseHandle(w->inst);  // a client came before the connect was issued, and went again
        continue;
      }
      if (err != 0) {
        ::CloseHandle(w->inst);
        return queue_.empty() ? SysErr("accept", name_, err) : Error();
      }
      queue_.push_back(std::move(w));
    }
    return {};
  }

  // Issues the instance's connect: 0 when it waits for a client or has one already, else the
  // system's error.
  static DWORD Listen(Waiting& w) {
    ::ResetEvent(w.connected.h);
    w.ov = OVERLAPPED{};
    w.ov.hEvent = w.connected.h;
    w.early = false;
    BOOL ok = ::ConnectNamedPipe(w.inst, &w.ov);
    DWORD err = ok ? 0 : ::GetLastError();
    if (ok || err == ERROR_PIPE_CONNECTED) {
      w.early = true;  // a client came before the connect was issued: no I/O pending
      ::SetEvent(w.connected.h);
      return 0;
    }
    return err == ERROR_IO_PENDING ? 0 : err;
  }

  // Ends an instance's pending connect and closes it.
  static void Drop(Waiting& w) {
    if (!w.early) {
      ::CancelIoEx(w.inst, &w.ov);
      DWORD unused = 0;
      (void)::GetOverlappedResult(w.inst, &w.ov, &unused, TRUE);
    }
    ::CloseHandle(w.inst);
    w.inst = INVALID_HANDLE_VALUE;
  }

  Result<std::unique_ptr<Conn>> DoAccept() {
    for (;;) {
      if (Error e = Fill(); e) return e;
      HANDLE waits[MAXIMUM_WAIT_OBJECTS];
      DWORD n = 0;
      waits[n++] = closed_ev_.h;
      for (auto& w : queue_) waits[n++] = w->connected.h;
      const DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) return ErrClosed;
      if (r == WAIT_FAILED) return SysErr("accept", name_, ::GetLastError());
      // Instances take clients in the order they began listening, and the queue keeps that
      // order: the first connected instance holds the client that has waited longest.
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        Waiting& w = **it;
        if (::WaitForSingleObject(w.connected.h, 0) != WAIT_OBJECT_0) continue;
        DWORD unused = 0;
        BOOL ok = w.early || ::GetOverlappedResult(w.inst, &w.ov, &unused, FALSE);
        const DWORD err = ok ? 0 : ::GetLastError();
        if (!ok && err == ERROR_OPERATION_ABORTED) {
          // The thread that issued the connect has ended, which cancels its pending I/O (Close
          // cancels only once no Accept runs): this thread issues it again, in the same place.
          if (Listen(w) != 0) {
            ::CloseHandle(w.inst);
            queue_.erase(it);
          }
          break;
        }
        std::unique_ptr<Waiting> taken = std::move(*it);
        queue_.erase(it);
        if (!ok) {
          ::CloseHandle(taken->inst);
          // A client that connected and left again before it was taken: wait for the next.
          if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) break;
          return SysErr("accept", name_, err);
        }
        (void)Fill();  // the place taken is offered again at once
        return std::unique_ptr<Conn>(std::make_unique<WinConn>(taken->inst, name_));
      }
    }
  }

  const std::string name_;
  const InstanceSettings settings_;
  const std::unique_ptr<SecurityDescriptor> sd_;  // referenced by settings_
  NameLock lock_;
  HANDLE first_;  // the first instance: holds the name; closed by Close once no Accept runs
  // The instances waiting for clients, in the order they began listening. Used by the
  // accepting thread, and by Close once no Accept runs.
  std::deque<std::unique_ptr<Waiting>> queue_;
  Event closed_ev_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int accepting_ GUARDED_BY(mu_) = 0;
};

class WinServerPipe final : public ServerPipe {
 public:
  Result<std::unique_ptr<Listener>> CreatePipe(const std::string& name, const PipeConfig& cfg) override {
    auto path = Resolve(name);
    if (!path) return path.error();
    auto sd = std::make_unique<SecurityDescriptor>();
    if (!cfg.SecurityDescriptor.empty()) {
      if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(cfg.SecurityDescriptor).c_str(),
                                                                  SDDL_REVISION_1, &sd->sd, nullptr))
        return Errorf("convert %s: %s", cfg.SecurityDescriptor, ErrorText(::GetLastError()));
    }
    InstanceSettings s;
    s.path = *path;
    s.pipe_type = cfg.MessageMode ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE;
    s.in_size = BufferSize(cfg.InputBufferSize);
    s.out_size = BufferSize(cfg.OutputBufferSize);
    s.sd = sd->sd;
    // The name's lock, then the name itself: neither a listener of this module (the lock) nor
    // a server of any other program (the name answers) may hold it.
    NameLock lock(s.path);
    if (!lock.Held()) return SysErr("open", name, ERROR_ACCESS_DENIED);
    if (NameExists(s.path)) return SysErr("open", name, ERROR_ACCESS_DENIED);
    DWORD err = 0;
    HANDLE first = NewInstance(s, true, err);
    if (first == INVALID_HANDLE_VALUE) return SysErr("open", name, err);
    // Occupy the first instance with a client that leaves at once: it keeps the name but never
    // takes a client, so only Accept's instances do.
    HANDLE occupant = ::CreateFileW(s.path.c_str(), 0, 0, nullptr, OPEN_EXISTING,
                                    SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (occupant == INVALID_HANDLE_VALUE) {
      err = ::GetLastError();
      ::CloseHandle(first);
      return SysErr("open", name, err);
    }
    ::CloseHandle(occupant);
    return std::unique_ptr<Listener>(
        std::make_unique<WinListener>(name, std::move(s), std::move(sd), std::move(lock), first));
  }
};

class WinClientPipe final : public ClientPipe {
 public:
  Result<std::unique_ptr<Conn>> DialPipe(const std::string& name,
                                          std::optional<std::chrono::nanoseconds> timeout) override {
    auto path = Resolve(name);
    if (!path) return path.error();
    const Deadline deadline =
        timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout) : Deadline{};
    HANDLE h = INVALID_HANDLE_VALUE;
    for (;;) {
      h = ::CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
      if (h != INVALID_HANDLE_VALUE) break;
      DWORD err = ::GetLastError();
      if (err != ERROR_PIPE_BUSY) return SysErr("open", name, err);
      // Every instance is taken: wait for one, within what remains of the limit.
      DWORD wait = kDefaultWait;
      if (timeout) {
        wait = WaitMillis(deadline);
        if (wait == 0) return ErrTimeout;
      }
      if (!::WaitNamedPipeW(path->c_str(), wait)) {
        err = ::GetLastError();
        if (err == ERROR_SEM_TIMEOUT || err == ERROR_TIMEOUT) return ErrTimeout;
        return SysErr("open", name, err);
      }
      if (!timeout) {
        // Without a limit the default wait is one wait: a pipe taken again meanwhile is a
        // time-out, not an endless loop.
        h = ::CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        err = ::GetLastError();
        if (err == ERROR_PIPE_BUSY) return ErrTimeout;
        return SysErr("open", name, err);
      }
    }
    DWORD flags = 0;
    if (::GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr)) {
      DWORD state = 0;
      if (::GetNamedPipeHandleStateW(h, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
          (state & PIPE_READMODE_MESSAGE) != 0) {
        ::CloseHandle(h);
        return Errorf("open %s: message readmode pipes not supported", name);
      }
    }
    return std::unique_ptr<Conn>(std::make_unique<WinConn>(h, name));
  }
};

}  // namespace

Result<std::string> ResolvePipePath(std::string_view name) {
  auto r = Resolve(name);
  if (!r) return r.error();
  return platform::win::Narrow(*r);
}

ServerPipe& GetPipeServer() {
  static WinServerPipe server;
  return server;
}

ClientPipe& GetPipeClient() {
  static WinClientPipe client;
  return client;
}

}  // namespace vmwp::pipes
