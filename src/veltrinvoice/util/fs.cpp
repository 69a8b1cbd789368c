/*
 * Gives FileError values their own error category, so they travel in a std::error_code beside
 * system errors and still yield a readable message.
 */
#include "veltrinvoice/util/fs.h"

namespace vv::util {

namespace {
class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vv.file"; }
  std::string message(int e) const override {
    switch (static_cast<FileError>(e)) {
      case FileError::not_a_regular_file: return "not a regular file";
      case FileError::too_large: return "file is larger than expected";
    }
    return "file error";
  }
};
}  // namespace

const std::error_category& file_error_category() {
  // Categories compare by address, so every code must refer to this one instance.
  static const FileErrorCategory category;
  return category;
}

std::error_code make_error_code(FileError e) { return {static_cast<int>(e), file_error_category()}; }

}  // namespace vv::util
