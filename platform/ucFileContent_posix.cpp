/*
 * Implements the whole-file helpers with POSIX calls. Each one resolves its path through
 * ResolvePath, opens a descriptor that TFdCloser closes on every return, and reports failures as
 * the system's message text. Reads refuse anything but a regular file and stop at MaxBytes. Writes
 * go to a mkstemp file beside the target, which is synced, renamed over the target, and then the
 * folder is synced.
 */
#include "ucFileContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "ucPaths.h"

namespace kelvane {
namespace {

std::string SystemMessage(int error) { return std::system_category().message(error); }

// Closes a descriptor on every way out of a function.
class TFdCloser {
 public:
  explicit TFdCloser(int fd) : FFd(fd) {}
  ~TFdCloser() {
    if (FFd >= 0) ::close(FFd);
  }
  TFdCloser(const TFdCloser&) = delete;
  TFdCloser& operator=(const TFdCloser&) = delete;
  // Hands the descriptor back and stops the destructor from closing it, so the caller can check
  // close()'s own result.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }

 private:
  int FFd;
};

bool WriteAll(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    // write may take only part of the text; the loop resumes at done, and retries when a signal
    // interrupted the call before anything was written.
    const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool ReadFileContent(std::string_view Path, std::size_t MaxBytes, std::string& Content, std::string& Error) {
  Content.clear();
  Error.clear();
  const std::string path = ResolvePath(Path);
  // O_NONBLOCK keeps open() from waiting for a writer when the name is a pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Error = SystemMessage(errno);
    return false;
  }
  TFdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error = SystemMessage(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Error = "not a regular file";
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      Error = SystemMessage(errno);
      Content.clear();
      return false;
    }
    if (got == 0) break;
    // Checked before appending, so Content never grows past MaxBytes: with MaxBytes 100 and 64
    // bytes held, a read of 40 more fails at 104.
    if (Content.size() + static_cast<size_t>(got) > MaxBytes) {
      Error = "the file is larger than " + std::to_string(MaxBytes) + " bytes";
      Content.clear();
      return false;
    }
    Content.append(buffer.data(), static_cast<size_t>(got));
  }
  return true;
}

bool WritePrivateFile(std::string_view Path, std::string_view Content, std::string& Error) {
  Error.clear();
  const std::string path = ResolvePath(Path);
  // mkstemp replaces the six X with a unique suffix; the file sits in the target's folder, so the
  // rename stays within one file system.
  std::string temporary = path + ".tmp-XXXXXX";
  // mkstemp creates the file for its owner only, so the text is never
  // readable by others, not even for a moment.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    Error = SystemMessage(errno);
    return false;
  }
  TFdCloser closer(fd);
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, Content) && ::fsync(fd) == 0;
  // errno is captured at once, before close, unlink or the message lookup can overwrite it.
  int error = ok ? 0 : errno;
  // Closing before the rename surfaces a late write error; the descriptor is released first so the
  // closer does not close it twice.
  if (ok && ::close(closer.Release()) != 0) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    Error = SystemMessage(error);
    return false;
  }
  // Makes the rename itself durable; a failure here does not undo the write.
  const std::string folder = ExtractFilePath(path);
  const int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    (void)::fsync(folderFd);
    ::close(folderFd);
  }
  return true;
}

bool CreateEmptyFile(std::string_view Path, std::string& Error) {
  Error.clear();
  const std::string path = ResolvePath(Path);
  // Without O_EXCL an existing file opens unchanged; O_NOFOLLOW makes a symbolic link at the path
  // fail rather than open its target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    Error = SystemMessage(errno);
    return false;
  }
  ::close(fd);
  return true;
}

bool RemoveFile(std::string_view Path) {
  // A missing file counts as removed; errno is read only when unlink failed.
  return ::unlink(ResolvePath(Path).c_str()) == 0 || errno == ENOENT;
}

}  // namespace kelvane
