/*
 * Turns the build setting VV_PACKAGED_BUILD into a function other code can call.
 */
#include "veltrinvoice/core/build_profile.h"

#ifndef VV_PACKAGED_BUILD
#error "VV_PACKAGED_BUILD must be 0 or 1"
#endif

namespace vv {

bool is_packaged_build() { return VV_PACKAGED_BUILD != 0; }

}  // namespace vv
