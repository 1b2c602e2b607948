/*
 * Fills n bytes from getrandom(2) and spells them as 2n lowercase hex digits.
 */
#include "voices/random_secret.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"

namespace voices {

base::Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  size_t got = 0;
  // getrandom may return fewer bytes than asked, and EINTR only means try again, so it loops until
  // all n are filled.
  while (got < n) {
    const ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error::New("getrandom: " + base::ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    // High nibble first, so byte 0x3c becomes "3c".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace voices
