#include "printer/backend.h"

namespace larkspire::printer {

const Error& ErrJobEnded() {
  static const Error e = Error::Sentinel("spooler job already ended");
  return e;
}

}  // namespace larkspire::printer
