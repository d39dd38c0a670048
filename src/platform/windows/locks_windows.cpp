// The reader-writer lock on Windows: the system's slim reader-writer lock, which needs no
// initialisation beyond zero and no clean-up.
#include <windows.h>
// The system's ReplaceFile macro (ReplaceFileW) would rename the seam's function of that name.
#undef ReplaceFile

#include "platform/platform.h"

namespace vmwp::platform {

namespace {
static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");
PSRWLOCK Srw(void** p) { return reinterpret_cast<PSRWLOCK>(p); }
}  // namespace

void SharedMutex::lock() { ::AcquireSRWLockExclusive(Srw(&srw_)); }
void SharedMutex::unlock() { ::ReleaseSRWLockExclusive(Srw(&srw_)); }
void SharedMutex::lock_shared() { ::AcquireSRWLockShared(Srw(&srw_)); }
void SharedMutex::unlock_shared() { ::ReleaseSRWLockShared(Srw(&srw_)); }

}  // namespace vmwp::platform
