# Cross-compiling for 64-bit ARM Linux (Raspberry Pi 4/5, Jetson, ARM laptops) with Debian's
# cross compilers, against Debian's arm64 libraries installed through multiarch
# (libasound2-dev:arm64, nettle-dev:arm64; scripts/setup.sh --arm64) and SentencePiece's, unpacked
# beside. Tests run under qemu-aarch64, which finds the arm64 loader and libraries where multiarch
# puts them (/usr/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries are found in the multiarch folders of the arm64 side (lib/aarch64-linux-gnu), never
# in the build machine's (lib/x86_64-linux-gnu); headers of multiarch packages are shared.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# SentencePiece's arm64 libraries cannot be installed beside the machine's own: setup.sh unpacks
# them into third_party/sentencepiece-arm64.
get_filename_component(_kelmor_sentencepiece
    "${CMAKE_CURRENT_LIST_DIR}/../third_party/sentencepiece-arm64" ABSOLUTE)
set(_kelmor_sentencepiece_lib "${_kelmor_sentencepiece}/usr/lib/aarch64-linux-gnu")
list(APPEND CMAKE_LIBRARY_PATH "${_kelmor_sentencepiece_lib}")

# pkg-config reads the arm64 .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig:${_kelmor_sentencepiece}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs of the build (kelmor-pack while building, the tests) run under qemu-aarch64:
# - as a Cortex-A72, the Raspberry Pi 4's core (ARMv8.0 with CRC, no dot product): what runs here
#   runs on the oldest board we ship for, whatever the engine picks by the processor's features;
# - with qemu-aarch64/ as the prefix qemu looks in first for each file the program opens: its
#   proc/cpuinfo describes that processor. qemu 7.2 hands an arm64 program the build machine's
#   /proc/cpuinfo, in which the engine's processor detection (cpuinfo, in onnxruntime) finds no
#   ARM processor and crashes while the engine library loads;
# - finding SentencePiece where an arm64 system has it installed.
get_filename_component(_kelmor_qemu_prefix "${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu cortex-a72 -L "${_kelmor_qemu_prefix}"
    -E "LD_LIBRARY_PATH=${_kelmor_sentencepiece_lib}")
