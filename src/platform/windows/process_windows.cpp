// Process-wide calls on Windows: console control events, host name, random bytes, call stacks,
// the local time zone, address texts and digests.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <malloc.h>

#include <malloc.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace vmwp::platform {

// Writing to a closed pipe or socket is an error return on Windows; there is no signal to
// ignore.
void IgnoreBrokenPipe() {}

// Handles are not limited per process the way descriptors are on Unix (the kernel's limit is
// 2^24 handles per process); the C runtime's stdio table is not used for sockets or pipes.
DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit out;
  out.before = out.after = uint64_t{1} << 24;
  return out;
}

// The process heap keeps freed blocks for reuse by itself (its free lists and the low-
// fragmentation front end); large blocks come from and go back to their own allocations, as
// there is no threshold to tune here.
void ConfigureAllocator() {}

// The figures are not read here: ReturnFreeMemory is then never asked for, and the heap gives
// back what it decommits by itself.
MemoryFigures ReadMemoryFigures() { return {}; }

bool ReturnFreeMemory() { return ::_heapmin() == 0; }

std::string Hostname() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(sizeof buf / sizeof buf[0]);
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win::Narrow(std::wstring_view(buf, n));
}

bool RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

int CaptureStack(void** frames, int max) {
  if (max <= 0) return 0;
  // One call captures fewer than 63 frames on older systems; later calls continue deeper.
  int got = 0;
  while (got < max) {
    const DWORD want = static_cast<DWORD>(max - got > 62 ? 62 : max - got);
    USHORT n = ::RtlCaptureStackBackTrace(static_cast<DWORD>(got), want, frames + got, nullptr);
    if (n == 0) break;
    got += n;
    if (n < want) break;
  }
  return got;
}

// The module (program or DLL) holding `pc` and the offset in it. Symbol names are not known: the
// program carries its debugging information in a form the system's symbol handler cannot read,
// and resolving them offline from module+offset is the reliable way.
bool DescribeAddress(void* pc, CodeLocation& out) {
  HMODULE mod = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(pc), &mod) ||
      mod == nullptr)
    return false;
  wchar_t path[MAX_PATH * 2];
  DWORD n = ::GetModuleFileNameW(mod, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
  out.symbol.clear();
  out.module = n > 0 ? win::Narrow(std::wstring_view(path, n)) : std::string();
  out.offset = static_cast<size_t>(static_cast<char*>(pc) - reinterpret_cast<char*>(mod));
  return true;
}

LocalZone LocalZoneAt(int64_t unix_sec) {
  LocalZone z;
  // The offset at that moment (daylight saving included) from the system's time-zone settings.
  TIME_ZONE_INFORMATION tzi{};
  if (::GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) return z;
  FILETIME ft;
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>((unix_sec + 11644473600LL) * 10000000LL);
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&ft, &utc)) return z;
  // The zone's current rules (the dynamic-rule form of this call is missing from Wine).
  if (!::SystemTimeToTzSpecificLocalTime(&tzi, &utc, &local)) return z;
  FILETIME lft;
  if (!::SystemTimeToFileTime(&local, &lft)) return z;
  ULARGE_INTEGER lu;
  lu.LowPart = lft.dwLowDateTime;
  lu.HighPart = lft.dwHighDateTime;
  const int64_t local_sec = static_cast<int64_t>(lu.QuadPart / 10000000ULL) - 11644473600LL;
  z.offset_sec = static_cast<int32_t>(local_sec - unix_sec);
  // Windows names its zones in words ("W. Europe Standard Time"), not abbreviations; the
  // numeric form stands in for the name, as it does for zones without an abbreviation.
  const int32_t off = z.offset_sec < 0 ? -z.offset_sec : z.offset_sec;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d%02d", z.offset_sec < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  z.name = buf;
  return z;
}

int ParseIPAddress(const std::string& text, unsigned char out[16]) {
  if (::inet_pton(AF_INET, text.c_str(), out) == 1) return 4;
  if (::inet_pton(AF_INET6, text.c_str(), out) == 1) return 16;
  return 0;
}

std::string FormatIPAddress(const unsigned char* addr, int len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len != 4 && len != 16) return {};
  const void* p = addr;
  if (::inet_ntop(len == 4 ? AF_INET : AF_INET6, const_cast<void*>(p), buf, sizeof buf) == nullptr) return {};
  return buf;
}

bool Md5(std::string_view data, unsigned char out[16]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  size_t off = 0;
  while (ok && off < data.size()) {
    const ULONG chunk = data.size() - off > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size() - off);
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), chunk, 0));
    off += chunk;
  }
  if (ok) ok = BCRYPT_SUCCESS(::BCryptFinishHash(hash, out, 16, 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

// ---- Interrupts: the console's control handler ----
//
// The system calls the handler on a thread it creates for each event, never inside a signal
// context, so the callback is called from there directly.

namespace {

std::mutex g_mu;
std::function<void()> g_deliver;  // guarded by g_mu
bool g_installed = false;         // guarded by g_mu

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // the system's handling
  std::function<void()> d;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    d = g_deliver;
  }
  if (d) d();
  return TRUE;
}

}  // namespace

void CatchInterrupts(std::function<void()> deliver) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_deliver = std::move(deliver);
  if (!g_installed) g_installed = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

void DefaultInterrupts() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_installed) ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_installed = false;
}

}  // namespace vmwp::platform
