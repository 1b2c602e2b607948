/*
 * Creates the cancellation sentinel once, so Is can find it by identity.
 */
#include "base/context.h"

namespace base {

const Error& ErrCanceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

}  // namespace base
