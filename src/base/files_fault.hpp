#pragma once
// The system calls behind write_file_atomic and write_files_atomic, held in
// one place so a test can make any of them fail (a full disk, an I/O error)
// and check that the writers leave every target whole and say so. Program
// code never includes this header; the calls default to the real ones.

#include <sys/types.h>

namespace tamrow::fs::fault {

struct WriterCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);  // of the new file and of its directory
  int (*syncfs)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The calls in use, for a test to replace and restore.
WriterCalls& writer_calls();
// The real system calls.
WriterCalls real_writer_calls();

}  // namespace tamrow::fs::fault
