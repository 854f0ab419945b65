// A document file created for one download: always a new file (never an existing file or
// link of that name), private to the agent's account, written in pieces and closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace larkspire::fetch {

// The name was taken: Create found a file or link already there.
const Error& ErrFileExists();

class NewFile {
 public:
  // Creates `path` for writing; fails (Is ErrFileExists) when the name is taken.
  static Result<NewFile> Create(const std::filesystem::path& path);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Closes the file if Close was not called; a close error is then lost.
  ~NewFile();

  Error Write(std::string_view data);
  // Closing twice is fine; the second call does nothing.
  Error Close();

 private:
  NewFile(std::filesystem::path path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::filesystem::path path_;  // for error texts
  intptr_t handle_ = -1;        // a descriptor, or a HANDLE on Windows; -1 once closed
};

}  // namespace larkspire::fetch
