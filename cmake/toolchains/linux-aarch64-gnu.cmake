# Linux programs for 64-bit ARM, cross-built on Linux with Debian's
# g++-aarch64-linux-gnu and linked statically; they run here under qemu-user
# (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KESH_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
if(KESH_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KESH_QEMU_AARCH64}" -L /usr/aarch64-linux-gnu)
  # A user-mode emulator: see KESH_USER_MODE_EMULATOR in CMakeLists.txt.
  set(KESH_USER_MODE_EMULATOR ON)
endif()
