#include "cli/port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"

namespace cli {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

base::Error pathError(const std::string& op, const std::string& path, int err) {
  return base::Error::WithCode(op + " " + path + ": " + base::ErrnoText(err), err);
}

// Creates dir and its missing parents with mode 0700; existing directories
// are left as they are.
base::Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return pathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = base::DirName(dir);
  if (parent != dir) {
    if (base::Error e = mkdirAll(parent); !e.ok()) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return pathError("mkdir", dir, err);
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> portFilePath(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (std::string v = env("SPEAKER_PORT_FILE"); !v.empty()) return v;
  if (std::string v = env("XDG_RUNTIME_DIR"); !v.empty()) return base::JoinPath({v, "qor-speaker", "port"});
  if (std::string v = env("HOME"); !v.empty()) return base::JoinPath({v, ".qor-speaker", "port"});
  return base::Error::New("XDG_RUNTIME_DIR and HOME not set");
}

base::Error WritePortFile(const std::string& path, uint16_t port) {
  if (base::Error e = mkdirAll(base::DirName(path)); !e.ok()) return e;
  const std::string text = std::to_string(port);
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int write_err = n < 0 ? errno : (static_cast<size_t>(n) != text.size() ? EIO : 0);
  const int close_err = ::close(fd) != 0 ? errno : 0;
  if (write_err != 0 || close_err != 0) {
    ::unlink(tmp.c_str());
    return pathError("write", tmp, write_err != 0 ? write_err : close_err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return pathError("rename", tmp + " " + path, err);
  }
  return base::Error();
}

}  // namespace cli
