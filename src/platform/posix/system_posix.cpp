// The local time zone, address texts and digests on POSIX systems.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <ctime>
#include <mutex>

#include "platform/platform.h"

namespace vmwp::platform {

LocalZone LocalZoneAt(int64_t unix_sec) {
  // The zone name points into strings the C library allocates on first use of a zone and shares
  // between threads. The library orders its own writers with a lock of its own that a thread
  // checker cannot see; this lock, held until the name is copied, makes that order visible.
  static std::mutex zone_mu;
  LocalZone z;
  std::time_t s = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  std::lock_guard lock(zone_mu);
  if (::localtime_r(&s, &tm) != nullptr) {
    z.offset_sec = static_cast<int32_t>(tm.tm_gmtoff);
    if (tm.tm_zone != nullptr) z.name = tm.tm_zone;
  }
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
  if (::inet_ntop(len == 4 ? AF_INET : AF_INET6, addr, buf, sizeof buf) == nullptr) return {};
  return buf;
}

bool Md5(std::string_view data, unsigned char out[16]) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

}  // namespace vmwp::platform
