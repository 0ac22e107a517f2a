// A look at a file on POSIX systems that leaves its time stamps alone.
//
// Where the kernel keeps fine-grained time stamps (Linux 6.13 on), a stat,
// fstat or lstat that reports a file's times makes the file's next write
// take a fresh fine-grained stamp. That dirties the inode, so the file's
// next fdatasync writes the inode as well as the data (a second synchronous
// write on ext4 without a journal of its own, a journal commit on one with),
// and it moves the floor under every coarse stamp, so that the next write of
// any other file dirties that one's inode too. The checks the service makes
// of its journal and lock file around every Set and every catch-up need a
// file's type, mode, owner, links, device, inode and size, never its times:
// they look through here, and a record's flush writes the record alone.
#pragma once

#include <sys/stat.h>

namespace kestro {
namespace detail {

// The open file fd (fd >= 0), else path itself (a link is not followed),
// into *status with st_atim, st_mtim and st_ctim left zero: 0 or the
// error. statx without the times where the system has it; fstat or lstat
// where it does not.
int LookWithoutTimes(int fd, const char* path, struct stat* status);

}  // namespace detail
}  // namespace kestro
