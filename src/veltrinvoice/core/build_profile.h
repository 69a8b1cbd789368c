#pragma once

namespace vv {

// True in the packaged build, false in a source run. Fixed per executable: the
// library is shared by both profiles and each program links its own answer.
bool is_packaged_build();

}  // namespace vv
