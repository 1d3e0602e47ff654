# Lays out a demo installation folder beside the native profile that
# corvanta-native built in it:
#   cmake -DOUT=dir -DEXE=corvanta -DNATIVE_EXE=corvanta-native -DROM=demo.gba -P DemoInstall.cmake
# The folder holds both executables and roms/ with the demo cartridge.
file(MAKE_DIRECTORY ${OUT}/roms)
file(COPY_FILE ${EXE} ${OUT}/corvanta ONLY_IF_DIFFERENT)
file(COPY_FILE ${NATIVE_EXE} ${OUT}/corvanta-native ONLY_IF_DIFFERENT)
file(COPY_FILE ${ROM} ${OUT}/roms/demo.gba ONLY_IF_DIFFERENT)
