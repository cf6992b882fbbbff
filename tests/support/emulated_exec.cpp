// Linked into the test binaries of cross builds only. Under user-mode
// emulation a binary cannot simply execute itself: the kernel runs a foreign
// executable only when binfmt_misc hands it to an emulator, and a CI machine
// need not have that set up. GoogleTest's threadsafe death tests re-execute
// the test binary through execv, so this execv passes an executable of the
// running binary's machine to the emulator that VANTRIX_EMULATOR names;
// QEMU_LD_PREFIX, inherited, still points it at the target's C library.
// It runs in a clone()d child: system calls and a little stack only.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// e_machine of an ELF file, or EM_NONE. e_ident, e_type and e_machine sit at
// the same offsets in 32- and 64-bit files.
unsigned elf_machine(const char *path)
{
    unsigned char head[EI_NIDENT + 4];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return EM_NONE;
    const ssize_t got = read(fd, head, sizeof head);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0)
        return EM_NONE;
    const unsigned char *machine = head + EI_NIDENT + 2;
    return head[EI_DATA] == ELFDATA2MSB ? machine[0] << 8 | machine[1] : machine[1] << 8 | machine[0];
}

} // namespace

extern "C" int execv(const char *path, char *const argv[])
{
    constexpr int kMaxArguments = 32;  // the child runs on a one-page stack
    int given = 0;
    while (given <= kMaxArguments && argv[given] != nullptr)
        ++given;
    const char *emulator = std::getenv("VANTRIX_EMULATOR");
    // The emulator answers /proc/self/exe with the emulated binary.
    if (emulator == nullptr || given == 0 || given > kMaxArguments || elf_machine(path) == EM_NONE ||
        elf_machine(path) != elf_machine("/proc/self/exe"))
        return execve(path, argv, environ);

    const char *arguments[kMaxArguments + 4];
    int count = 0;
    arguments[count++] = emulator;
    arguments[count++] = "-0";  // the emulated program's argv[0]
    arguments[count++] = argv[0];
    arguments[count++] = path;
    for (int i = 1; i < given; ++i)
        arguments[count++] = argv[i];
    arguments[count] = nullptr;
    return execve(emulator, const_cast<char *const *>(arguments), environ);
}
