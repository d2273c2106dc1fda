# The hub: 32-bit ARM, armel (soft-float EABI), ARMv5TE class (ARM926EJ-S and
# like cores), Debian's cross compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# Stated here rather than left to the compiler's defaults, so that a newer
# cross compiler cannot raise the floor unnoticed.
set(QOR_ARM_FLAGS "-march=armv5te -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${QOR_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QOR_ARM_FLAGS}")
# The hub's flash is small: the linker drops the functions and data that
# nothing uses (see CMakeLists.txt).
set(QOR_GC_SECTIONS ON)
# The hub's programs carry the parts of the C++ run-time they use: loading
# libstdc++ and libgcc_s at every start costs more on the hub's core than the
# whole program does (see README, "Figures"); the C library stays shared.
set(QOR_STATIC_CXX_RUNTIME ON)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The tests run the hub's binaries under qemu-arm on the core model of the hub's
# class (ARMv5TEJ), never on qemu's newest core, so that no newer instruction
# slips in unnoticed. Dynamic programs run against Debian's armel C and C++
# libraries (multiarch, at the host's versions): the cross toolchain's own
# shared C library (/usr/arm-linux-gnueabi) is older, and under qemu 7.2 the
# child of every fork() crashes with its dynamic loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926)
