// Whether this test binary runs under the user-mode emulator of a cross
// build: the emulator command that ctest uses (cmake/toolchains/) sets
// VANTRIX_EMULATOR. A case that emulation cannot serve (the real
// scheduler's answer, real signal timing) skips with its reason:
//     if (vxtest::under_emulation())
//         GTEST_SKIP() << "qemu-user ...";
#pragma once

#include <cstdlib>

namespace vxtest {

inline bool under_emulation() { return std::getenv("VANTRIX_EMULATOR") != nullptr; }

} // namespace vxtest
