# The hub's programs linked statically: they need nothing on the hub but a
# Linux kernel with EABI support, whatever its C library. Otherwise as
# arm-linux-gnueabi.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabi.cmake)
set(QOR_STATIC_PROGRAMS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
