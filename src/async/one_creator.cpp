/*
 * Defines the two errors OneCreator gives its waiters, each built once on first use and returned
 * by reference.
 */
#include "async/one_creator.h"

namespace ombrix::async {

const Error& ErrCreationWaitLimit() {
  static const Error kE = Error::New("gave up waiting for the creation in progress");
  return kE;
}

const Error& ErrCreationAbandoned() {
  static const Error kE = Error::New("the creation waited for was abandoned");
  return kE;
}

}  // namespace ombrix::async
