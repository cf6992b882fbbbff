/* The header a program was built with against the library it runs with. */
#include <stdio.h>
#include <vantrix.h>

int main(void)
{
    uint32_t dwLoaded = OSLibrary_GetVersion();
    printf("built with %d.%d.%d, running %u.%u.%u\n", VANTRIX_VERSION_MAJOR, VANTRIX_VERSION_MINOR,
           VANTRIX_VERSION_PATCH, (unsigned)(dwLoaded >> 16), (unsigned)(dwLoaded >> 8 & 0xFF),
           (unsigned)(dwLoaded & 0xFF));
    /* Same major, and at least the minor whose calls the program uses. */
    return dwLoaded >> 16 == VANTRIX_VERSION_MAJOR && dwLoaded >= VANTRIX_VERSION ? 0 : 1;
}
