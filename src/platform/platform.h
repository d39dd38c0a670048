// The operating-system seam: every call the plugin makes to the operating system outside the
// local pipes goes through this header, so a port to another system supplies one folder of
// implementations (posix/ and windows/, chosen by the build) and changes no design.
//
// This is the lowest layer: it includes only the standard library and reports failures as
// operating-system error numbers (0 for success), which callers turn into Error values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vmwp::platform {

// ---- Process ----

// A peer that closes its end of a socket makes a write fail with an error instead of ending the
// process.
void IgnoreBrokenPipe();

// Raises the soft limit of open descriptors to the hard limit (as servers do: every managed host
// costs descriptors). `before` and `after` are the soft limits; `err` is 0 or why it failed.
struct DescriptorLimit {
  uint64_t before = 0;
  uint64_t after = 0;
  int err = 0;
};
DescriptorLimit RaiseDescriptorLimit();

// ---- Memory ----

// Sets up the memory allocator at start so that memory goes back to the system after work: the
// threads share a few heaps (a bounded number of arenas) instead of keeping one each, a block of
// several megabytes (a large answer) gets a mapping of its own that is returned when it is
// freed, and free memory at the top of a heap beyond a few megabytes is trimmed. Smaller freed
// blocks stay for reuse: every collection cycle receives answers of about the same sizes, and
// memory taken fresh costs a page fault on each page's first touch. ReturnFreeMemory hands
// back what stays free.
void ConfigureAllocator();

// What the process holds: the allocator's memory in use (bytes handed out and not freed) and the
// process's private resident memory (its anonymous pages: heaps, stacks). Zero where the system
// does not tell.
struct MemoryFigures {
  uint64_t inUse = 0;
  uint64_t privateResident = 0;
};
MemoryFigures ReadMemoryFigures();

// Hands the memory the allocator holds free back to the system (glibc's malloc_trim, the C
// runtime's _heapmin on Windows); true when the allocator returned some. For the moments when a
// generation of threads has ended and its memory is garbage: each thread allocates from an
// arena of its own choosing, so freed memory of ended threads stays spread over the arenas and
// the next generation's allocations land elsewhere; without this each such turn leaves resident
// memory behind.
bool ReturnFreeMemory();

// The machine's host name; empty when it cannot be read.
std::string Hostname();

// Fills `buf` with `n` bytes from the system's cryptographic random source; false when the source
// failed (the caller decides on a fallback).
bool RandomBytes(void* buf, size_t n);

// Writes `text` to the process's standard error, all of it unless that fails (a failure is
// dropped: this is the last place a message can go).
void WriteStandardError(std::string_view text);

// ---- Call stacks ----

// Return addresses of the current call stack, innermost first; the number stored (at most `max`).
int CaptureStack(void** frames, int max);

// What is known of the code at `pc`: the mangled symbol name (may be empty), the module's file
// name and the offset of `pc` in that module. False when nothing is known.
struct CodeLocation {
  std::string symbol;
  std::string module;
  size_t offset = 0;
};
bool DescribeAddress(void* pc, CodeLocation& out);

// ---- Local time, addresses, digests ----

// The local time zone in force at `unix_sec` (seconds since 1970 UTC): the offset east of UTC in
// seconds (daylight saving included) and the zone's abbreviation ("CET"; a numeric "+0100" where
// the system has none). A zero offset and an empty name when the system cannot tell.
struct LocalZone {
  int32_t offset_sec = 0;
  std::string name;
};
LocalZone LocalZoneAt(int64_t unix_sec);

// Reads a textual IPv4 (dotted quad) or IPv6 address into `out`: 4 or 16 (the address's length),
// 0 when `text` is no address.
int ParseIPAddress(const std::string& text, unsigned char out[16]);
// The system's canonical text of a 4- or 16-byte address; empty when it cannot be written.
std::string FormatIPAddress(const unsigned char* addr, int len);

// The MD5 digest of `data` into `out` (16 bytes); false when the system's implementation failed.
bool Md5(std::string_view data, unsigned char out[16]);

// ---- Files ----
//
// Paths are UTF-8. Files are read and written as bytes: no line-end conversion on any system.

// The whole content of `path`. 0 or the error number.
int ReadFile(const std::string& path, std::string& out);

// Creates or truncates `path` and writes `data`. 0 or the error number; `op`, when given, names
// the step that failed ("open", "write" or "close").
int WriteFile(const std::string& path, std::string_view data, std::string* op = nullptr);

// Replaces `path` with `data` so that a reader (or a crash) sees either the old content or the
// new, never a mix: a temporary file beside it, flushed to disk, renamed over the target, then
// the directory flushed so the rename itself survives. On failure `op` names the step that
// failed ("open", "write", "fsync", "close", "rename") and `at` the file it failed on; the
// temporary file is removed.
int ReplaceFile(const std::string& path, std::string_view data, std::string& op, std::string& at);

// A file written by appending (log files). Not thread-safe: the owner serialises calls.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens (creating) `path` for appending; `size` is its current length. 0 or the error number.
  int Open(const std::string& path, int64_t& size);
  // Writes all of `data`. 0 or the error number.
  int Write(std::string_view data);
  void Close();
  bool IsOpen() const { return handle_ >= 0; }

 private:
  intptr_t handle_ = -1;
};

// A file read or written in pieces from its start (compressing a log file). Not thread-safe.
class File {
 public:
  enum class Mode { kRead, kCreate };  // kCreate: created or truncated, then written
  File() = default;
  ~File() { (void)Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // 0 or the error number.
  int Open(const std::string& path, Mode mode);
  // Reads up to `n` bytes; `got` is 0 at the end of the file. 0 or the error number.
  int Read(char* p, size_t n, size_t& got);
  // Writes all of `data`. 0 or the error number.
  int Write(std::string_view data);
  // 0 or the error number of the last step (a write the system had kept back).
  int Close();

 private:
  intptr_t handle_ = -1;
};

// ---- Locks ----

// A reader-writer lock: many holders of the shared side or one of the exclusive side. The
// standard one is used where it is sound. MinGW's is not: it is built on winpthreads' rwlock,
// whose initialisation on first use races, so a thread taking the shared side at the same moment
// as another can be told "invalid" and go on without holding the lock, which the standard class
// does not check. The Windows build uses the system's slim reader-writer lock instead.
#if defined(_WIN32)
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  void* srw_ = nullptr;  // an SRWLOCK: one pointer, zero when free
};
#else
using SharedMutex = std::shared_mutex;
#endif

// ---- Interrupts ----

// Starts catching the requests to stop the process from outside (SIGINT and SIGTERM here, the
// console's control events on Windows) and calls `deliver` for each, on a thread of this layer
// (never inside a signal handler). A later call replaces the callback.
void CatchInterrupts(std::function<void()> deliver);

// Gives those requests the system's default handling again: the next one ends the process.
void DefaultInterrupts();

}  // namespace vmwp::platform
