/*
 * Resolves, writes and removes the local service's port file. WritePortFile creates the file
 * through a checked directory descriptor and returns a PortFile recording its text, device and
 * inode. RemovePortFile takes that record at shutdown and deletes the file only if it is still the
 * same one with the same contents.
 */
#include "cli/port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/file.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/trusted_dir.h"

namespace cli {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

base::Error pathError(const std::string& op, const std::string& path, int err) {
  return base::Error::WithCode(op + " " + path + ": " + base::ErrnoText(err), err);
}

}  // namespace

base::Result<std::string> portFilePath(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (std::string v = env("SPEAKER_PORT_FILE"); !v.empty()) return v;
  if (std::string v = env("XDG_RUNTIME_DIR"); !v.empty()) return base::JoinPath({v, "qor-speaker", "port"});
  if (std::string v = env("HOME"); !v.empty()) return base::JoinPath({v, ".qor-speaker", "port"});
  return base::Error::New("XDG_RUNTIME_DIR and HOME not set");
}

bool portFileIsDefault(const std::string& flag) { return flag.empty() && env("SPEAKER_PORT_FILE").empty(); }

base::Result<PortFile> WritePortFile(const std::string& path, uint16_t port, bool private_dir) {
  // Everything below goes through the descriptor of the directory that
  // was checked, never through its name again.
  base::Result<base::TrustedDir> dir = base::OpenTrustedDir(base::DirName(path), private_dir);
  if (!dir.ok()) return dir.error();
  PortFile out;
  out.path = path;
  out.text = std::to_string(port);
  const std::string name = base::BaseName(path);
  base::Result<base::File> tmp = base::File::CreateTempAt(dir->fd(), base::DirName(path), "." + name + ".*.tmp");
  if (!tmp.ok()) return tmp.error();
  const std::string tmp_path = tmp->path();
  base::Error err = tmp->Write(out.text.data(), out.text.size());
  // Device and inode come from the open temporary file; a rename keeps the inode, so they identify
  // the file at path afterwards.
  struct stat st {};
  if (err.ok() && ::fstat(tmp->fd(), &st) != 0) err = pathError("stat", tmp_path, errno);
  if (err.ok()) err = tmp->Close();
  if (err.ok() && ::renameat(dir->fd(), tmp->name().c_str(), dir->fd(), name.c_str()) != 0) {
    err = pathError("rename", tmp_path + " " + path, errno);
  }
  // Any failed step, the rename included, unlinks the temporary name so no stray file remains.
  if (!err.ok()) {
    (void)tmp->Close();
    ::unlinkat(dir->fd(), tmp->name().c_str(), 0);
    return err;
  }
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return out;
}

void RemovePortFile(const PortFile& written) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO placed at the
  // path from blocking the exit.
  const int fd = ::open(written.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  char buf[8];
  ssize_t n = -1;
  // buf takes 8 bytes, more than a port's five digits, so a longer file cannot match.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == written.dev && st.st_ino == written.ino) {
    n = ::read(fd, buf, sizeof buf);
  }
  ::close(fd);
  if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == written.text) ::unlink(written.path.c_str());
}

}  // namespace cli
