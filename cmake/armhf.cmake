# Cross compilation for the unit's SoC: a 32-bit ARM Cortex-A8 (ARMv7-A, NEON,
# hard float) under embedded Linux, with Debian's arm-linux-gnueabihf tools.
# Programs built here run on the PC through the user-mode emulator qemu-arm,
# which finds the armhf C library under /usr/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(TX_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TX_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TX_ARM_TRIPLE}-g++)
set(CMAKE_AR ${TX_ARM_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TX_ARM_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${TX_ARM_TRIPLE}-strip CACHE FILEPATH "")

set(TX_ARM_CPU_FLAGS "-march=armv7-a -mfpu=neon -mfloat-abi=hard -mtune=cortex-a8")
set(CMAKE_C_FLAGS_INIT "${TX_ARM_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TX_ARM_CPU_FLAGS}")

# Libraries of the board's architecture only: the cross tools' own tree, and
# Debian's multiarch directories (/usr/lib/arm-linux-gnueabihf for packages
# such as zlib1g-dev:armhf, /usr/share for header-only ones). Host programs
# (cmake, the emulator) come from the PC.
set(CMAKE_FIND_ROOT_PATH /usr/${TX_ARM_TRIPLE} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${TX_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program is linked statically, as the daemon is for the board: it then
# needs no armhf C library at run time, and the emulator cannot pair the cross
# tools' dynamic loader with another armhf C library (Debian's multiarch one).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${TX_ARM_TRIPLE})
