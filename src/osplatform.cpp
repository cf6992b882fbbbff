/*
 * What the platform side needs defined once in the library.
 *
 * 32-bit ARM (EHABI): the library carries unwind tables so that a cancel
 * unwinds through its frames. The assembler gives every object with unwind
 * entries references to the personality routines of the compact entries,
 * only so that a static link pulls them in; the unwinder that decodes those
 * entries at a cancel (libgcc_s, which the C library loads itself) uses its
 * own copies. The references are met here, hidden and never called, so the
 * library needs no libgcc_s at load time. Should one be called, it answers
 * failure, and the unwinder stops instead of running a wrong routine.
 */
#if defined(__arm__) && defined(__ARM_EABI__)

namespace {

constexpr int kUnwindFailure = 9; /* _URC_FAILURE */

} // namespace

extern "C" {

__attribute__((visibility("hidden"))) int __aeabi_unwind_cpp_pr0(int, void *, void *)
{
    return kUnwindFailure;
}

__attribute__((visibility("hidden"))) int __aeabi_unwind_cpp_pr1(int, void *, void *)
{
    return kUnwindFailure;
}

__attribute__((visibility("hidden"))) int __aeabi_unwind_cpp_pr2(int, void *, void *)
{
    return kUnwindFailure;
}

} // extern "C"

#endif /* 32-bit ARM EHABI */
