// A look at a file without its time stamps (see service/file_look_posix.h):
// statx asked only for the fields the checks use, since a request that
// names a time is what marks the file's times as seen.
#include "service/file_look_posix.h"

#include <errno.h>
#include <fcntl.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cstring>

namespace kestro {
namespace detail {

int LookWithoutTimes(int fd, const char* path, struct stat* status) {
  if (fd < 0 && path == nullptr) return EINVAL;
#if defined(__linux__) && defined(STATX_TYPE)
  struct statx facts;
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE;
  int done = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, mask, &facts)
                     : statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, mask, &facts);
  if (done == 0 && (facts.stx_mask & mask) == mask) {
    memset(status, 0, sizeof *status);
    // The same device number a stat gives, so identities from either compare.
    status->st_dev = makedev(facts.stx_dev_major, facts.stx_dev_minor);
    status->st_ino = static_cast<ino_t>(facts.stx_ino);
    status->st_mode = facts.stx_mode;
    status->st_nlink = static_cast<nlink_t>(facts.stx_nlink);
    status->st_uid = facts.stx_uid;
    status->st_gid = facts.stx_gid;
    status->st_size = static_cast<off_t>(facts.stx_size);
    return 0;
  }
  // A kernel without statx (or one that could not tell a field): the full look.
  if (done != 0 && errno != ENOSYS && errno != EINVAL && errno != EPERM) return errno;
#endif
  int looked = fd >= 0 ? fstat(fd, status) : lstat(path, status);
  return looked == 0 ? 0 : errno;
}

}  // namespace detail
}  // namespace kestro
