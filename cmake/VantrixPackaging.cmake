# Debian packages for the target being built (cpack -G DEB in the build
# tree): libvantrix1, the shared object and its soname link, to drop into a
# device's root file system; libvantrix-dev, the header, the development
# link, the CMake package and vantrix.pc.

# Debian's architecture names for the multiarch triples of its compilers.
set(vantrix_deb_architectures
  x86_64-linux-gnu amd64
  aarch64-linux-gnu arm64
  arm-linux-gnueabihf armhf
  arm-linux-gnueabi armel
  i386-linux-gnu i386)
list(FIND vantrix_deb_architectures "${CMAKE_LIBRARY_ARCHITECTURE}" at)
if(at GREATER_EQUAL 0)
  math(EXPR at "${at} + 1")
  list(GET vantrix_deb_architectures ${at} vantrix_deb_architecture)
elseif(NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE vantrix_deb_architecture
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(VANTRIX_DEB_ARCHITECTURE "${vantrix_deb_architecture}" CACHE STRING
    "Debian architecture of the packages (amd64, armhf, arm64, ...)")

set(CPACK_PACKAGE_NAME vantrix)
set(CPACK_PACKAGE_VENDOR libvantrix)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(VANTRIX_PACKAGE_CONTACT "libvantrix maintainers <maintainers@libvantrix.invalid>" CACHE STRING
    "Maintainer field of the packages")
set(CPACK_PACKAGE_CONTACT "${VANTRIX_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Stripped with the target's strip: a device has no use for debug sections.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VANTRIX_DEB_ARCHITECTURE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvantrix${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "The shared library libvantrix.so.${PROJECT_VERSION_MAJOR}; it needs the C library, and the unwinder libgcc_s.so.1 to cancel a thread (OSThread_Terminate).")
# The C library loads its unwinder inside pthread_cancel, by name at run
# time, so no NEEDED entry shows the dependency: the package declares it.
set(VANTRIX_DEB_UNWINDER_PACKAGE libgcc-s1)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvantrix-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "The header <vantrix.h>, the CMake package (vantrix::vantrix) and vantrix.pc.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# The libc6 version the runtime package depends on is read from the built
# library when cpack runs: dpkg-shlibdeps knows no cross target's C library.
set(VANTRIX_CPACK_LIBRARY ${PROJECT_BINARY_DIR}/libvantrix.so.${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/VantrixCPackOptions.cmake.in
  ${PROJECT_BINARY_DIR}/VantrixCPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/VantrixCPackOptions.cmake)

include(CPack)
