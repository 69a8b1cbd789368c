/*
 * Rethrows the held exception, because an exception_ptr gives no other access to its message.
 */
#include "veltrinvoice/util/failure.h"

namespace vv::util {

std::string describe(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace vv::util
