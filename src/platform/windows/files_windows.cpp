// Files on Windows: UTF-8 paths through the wide-character calls, bytes as they are (no text
// mode, so no line end is ever converted), errors reported as C error numbers.
#include <windows.h>
// The system's ReplaceFile macro (ReplaceFileW) would rename the seam's function of that name.
#undef ReplaceFile

#include <atomic>
#include <cerrno>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace vmwp::platform {

namespace {

int LastErrno() { return win::ToErrno(::GetLastError()); }

int WriteAll(HANDLE h, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const DWORD chunk = data.size() - off > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size() - off);
    DWORD put = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &put, nullptr)) return LastErrno();
    off += put;
  }
  return 0;
}

// Every file is shared for reading, writing and deletion, so a reader never stops a writer
// from replacing or rotating it (the behaviour of files on Unix).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenHandle(const std::string& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(win::Widen(path).c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// A name beside `path` that no other writer of this process or another one uses.
std::string TempName(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

void WriteStandardError(std::string_view text) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  (void)WriteAll(h, text);
}

int ReadFile(const std::string& path, std::string& out) {
  HANDLE h = OpenHandle(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  out.clear();
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      int err = LastErrno();
      ::CloseHandle(h);
      return err;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  ::CloseHandle(h);
  return 0;
}

int WriteFile(const std::string& path, std::string_view data, std::string* op) {
  auto failed = [&](const char* step, int err) {
    if (op != nullptr) *op = step;
    return err;
  };
  HANDLE h = OpenHandle(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return failed("open", LastErrno());
  if (int err = WriteAll(h, data); err != 0) {
    ::CloseHandle(h);
    return failed("write", err);
  }
  if (!::CloseHandle(h)) return failed("close", LastErrno());
  return 0;
}

int ReplaceFile(const std::string& path, std::string_view data, std::string& op, std::string& at) {
  const std::string tmp = TempName(path);
  at = tmp;
  HANDLE h = OpenHandle(tmp, GENERIC_WRITE, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) {
    op = "open";
    return LastErrno();
  }
  auto fail = [&](const char* step, int err) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(win::Widen(tmp).c_str());
    op = step;
    return err;
  };
  if (int err = WriteAll(h, data); err != 0) return fail("write", err);
  if (!::FlushFileBuffers(h)) return fail("fsync", LastErrno());
  BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail("close", LastErrno());
  // Write-through: the call returns once the rename is on disk, as the directory flush does on
  // Unix.
  if (!::MoveFileExW(win::Widen(tmp).c_str(), win::Widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("rename", LastErrno());
  return 0;
}

int AppendFile::Open(const std::string& path, int64_t& size) {
  Close();
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  LARGE_INTEGER sz{};
  size = ::GetFileSizeEx(h, &sz) ? static_cast<int64_t>(sz.QuadPart) : 0;
  handle_ = reinterpret_cast<intptr_t>(h);
  return 0;
}

int AppendFile::Write(std::string_view data) {
  if (handle_ < 0) return EBADF;
  return WriteAll(reinterpret_cast<HANDLE>(handle_), data);
}

void AppendFile::Close() {
  if (handle_ >= 0) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
  }
}

int File::Open(const std::string& path, Mode mode) {
  (void)Close();
  HANDLE h = mode == Mode::kRead ? OpenHandle(path, GENERIC_READ, OPEN_EXISTING)
                                 : OpenHandle(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  handle_ = reinterpret_cast<intptr_t>(h);
  return 0;
}

int File::Read(char* p, size_t n, size_t& got) {
  got = 0;
  if (handle_ < 0) return EBADF;
  DWORD r = 0;
  const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), p, want, &r, nullptr)) return LastErrno();
  got = r;
  return 0;
}

int File::Write(std::string_view data) {
  if (handle_ < 0) return EBADF;
  return WriteAll(reinterpret_cast<HANDLE>(handle_), data);
}

int File::Close() {
  if (handle_ < 0) return 0;
  BOOL ok = ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  return ok ? 0 : LastErrno();
}

}  // namespace vmwp::platform
