#include "async/one_creator.h"

namespace ombrix::async {

const Error& ErrCreationWaitLimit() {
  static const Error kE = Error::New("gave up waiting for the creation in progress");
  return kE;
}

}  // namespace ombrix::async
