// The C library's unwinder (libgcc_s.so.1), which a cancel needs, refused on
// demand: while hide_unwinder is set, dlopen does not give it, as in a
// process on a root file system without it. The test binary's definition
// stands in front of the C library's.
#pragma once

#include <atomic>

namespace vxtest {

extern std::atomic<bool> hide_unwinder;

} // namespace vxtest
