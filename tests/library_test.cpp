// The library's version: the header's numbers, what the loaded library
// reports, and the version in the shared object's file name agree.
#include <vantrix.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(LibraryVersion, HeaderAndLoadedLibraryAgree)
{
    static_assert(VANTRIX_VERSION == ((VANTRIX_VERSION_MAJOR << 16) | (VANTRIX_VERSION_MINOR << 8) |
                                      VANTRIX_VERSION_PATCH),
                  "the combined version is made of its parts");
    static_assert(VANTRIX_VERSION_MINOR <= 255 && VANTRIX_VERSION_PATCH <= 255, "each part fits its byte");
    EXPECT_EQ(OSLibrary_GetVersion(), static_cast<uint32_t>(VANTRIX_VERSION));
    EXPECT_GE(OSLibrary_GetVersion(), 0x010200u) << "the calls of 1.2 are declared";
}

TEST(LibraryVersion, BuildTakesTheHeadersNumbers)
{
    const std::string header = std::to_string(VANTRIX_VERSION_MAJOR) + "." + std::to_string(VANTRIX_VERSION_MINOR) +
                               "." + std::to_string(VANTRIX_VERSION_PATCH);
    EXPECT_EQ(header, VANTRIX_PROJECT_VERSION);
}

// The file the loader mapped, behind its soname link: libvantrix.so.M.m.p.
TEST(LibraryVersion, SharedObjectIsNamedForTheSameVersion)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&OSLibrary_GetVersion), &info), 0);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(info.dli_fname, resolved), nullptr) << info.dli_fname;
    const std::string file = resolved;
    const std::string stem = "libvantrix.so.";
    const size_t at = file.rfind(stem);
    if (at == std::string::npos)
        GTEST_SKIP() << "linked with the static library: " << file;
    EXPECT_EQ(file.substr(at + stem.size()), VANTRIX_PROJECT_VERSION);
}

} // namespace
