/*
 * Gives NewFile its name-taken sentinel and its moves, which leave -1 behind so the moved-from
 * object's Close and destructor do nothing.
 */
#include "fetch/new_file.h"

#include <utility>

namespace larkspire::fetch {

const Error& ErrFileExists() {
  static const Error e = Error::Sentinel("file exists");
  return e;
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    // Closes any file held here first.
    Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() { Close(); }

}  // namespace larkspire::fetch
