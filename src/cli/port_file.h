// The port file of the local service: where it lives, writing it, and
// removing it again.
//
// Clients on the same machine find a `tindrel serve --local` by reading
// this file: the port number in decimal digits, nothing else.
//
// Whoever could replace the file could send clients elsewhere, so it lives
// only where no other user can replace it: a directory that others cannot
// write in, or a sticky one like /tmp, where others may add names but not
// remove ours. There it is still never written through a name someone else
// could have prepared: it is created new under a random name and renamed into place,
// and at shutdown it is removed only if it is still the file this server
// wrote, holding this server's port (a second server given the same path
// has replaced it meanwhile, and keeps it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace cli {

// The port file path: `flag` when not empty; else $SPEAKER_PORT_FILE when
// not empty; else the per-user location, $XDG_RUNTIME_DIR/qor-speaker/port
// or, without XDG_RUNTIME_DIR, $HOME/.qor-speaker/port. Fails with
// "XDG_RUNTIME_DIR and HOME not set" when neither variable has a value.
base::Result<std::string> portFilePath(const std::string& flag);

// True when portFilePath(flag) gives the per-user location, whose
// directory the program owns and therefore insists is private.
bool portFileIsDefault(const std::string& flag);

// The port file as written: enough to recognise it at shutdown.
struct PortFile {
  std::string path;
  std::string text;  // the port's digits
  dev_t dev = 0;
  ino_t ino = 0;
};

// Opens path's parent with base::OpenTrustedDir, which creates what is
// missing (mode 0700) and refuses a path that another user could change: a
// directory on the way that others may write in without the sticky bit (a
// shared directory like /tmp is fine), one that belongs to another user
// than this one or root, a link on the way that another user owns; with
// `private_dir` (the per-user default location) the parent must moreover
// be a directory of its own, not a link, belonging to the user and closed
// to group and others. Then writes `port` in decimal as the whole file,
// mode 0600: created exclusively under a random name in that directory
// (".<name>.<random>.tmp", never following a symbolic link) and renamed
// over `path`, so the file appears whole and nothing a link points at is
// ever written. Errors are the file system's ("mkdir <dir>: <reason>",
// "open <file>: <reason>", ...) and OpenTrustedDir's; no temporary file
// remains after one.
base::Result<PortFile> WritePortFile(const std::string& path, uint16_t port, bool private_dir);

// Removes the port file if `path` still names the very file WritePortFile
// wrote (same device and inode, not a symbolic link) and it still holds
// the same digits; otherwise leaves whatever is there. Failures are
// ignored: this runs on the way out.
void RemovePortFile(const PortFile& written);

}  // namespace cli
