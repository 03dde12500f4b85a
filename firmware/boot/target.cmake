# Target build: the firmware image for the ARM926EJ-S.
set(ZV_BOOT ${CMAKE_CURRENT_SOURCE_DIR}/boot)
set(ZV_FW_TARGET_OPTIONS -O2 -ffunction-sections -fdata-sections -fno-common)

# The power-test kernel: one relocatable object (heatprobe.o, ld -r of its
# sources), built against the firmware's headers and linked into the image.
add_library(heatprobe_objs OBJECT ${ZV_HEATPROBE_SOURCES})
target_include_directories(heatprobe_objs PRIVATE ${ZV_FW_INCLUDE})
target_compile_options(heatprobe_objs PRIVATE ${ZV_FW_TARGET_OPTIONS})
set(ZV_HEATPROBE_OBJECT ${CMAKE_CURRENT_BINARY_DIR}/heatprobe.o)
add_custom_command(
  OUTPUT ${ZV_HEATPROBE_OBJECT}
  COMMAND ${CMAKE_CXX_COMPILER} -nostdlib -Wl,-r -o ${ZV_HEATPROBE_OBJECT} $<TARGET_OBJECTS:heatprobe_objs>
  DEPENDS heatprobe_objs $<TARGET_OBJECTS:heatprobe_objs>
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "Linking the relocatable heatprobe object")
add_custom_target(heatprobe DEPENDS ${ZV_HEATPROBE_OBJECT})
set_source_files_properties(${ZV_HEATPROBE_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

add_executable(zvfw ${ZV_FW_SOURCES} ${ZV_HEATPROBE_OBJECT} ${ZV_BOOT}/vectors.S ${ZV_BOOT}/start.cpp)
set_target_properties(zvfw PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${ZV_BOOT}/zvfw.ld)
target_include_directories(zvfw PRIVATE ${ZV_FW_INCLUDE})
target_compile_options(zvfw PRIVATE ${ZV_FW_TARGET_OPTIONS})
# -O3 where it pays and there is room: the code that runs from device memory
# (4 MB, under half of it used), and the recorder of a local group's commands,
# which lives there too. ITCM (512 KB, nearly full) stays at -O2 (the
# generators there ran no fewer instructions at -O3, and cmd_framework.cpp
# took 1.7 KB more for next to nothing), but for the exact checks of commands
# (cmd_guard.cpp): 2.8 KB more for some 1% fewer instructions on a first run
# of a local network. -O3 changes no result:
# the same commands and outputs, fewer instructions on the core
# (net_mobilenet_bench --v2). Their data is placed by section anchors (in one
# section a file, no gc of unused data there): a function reaching several of
# its file's statics loads one anchor's address instead of one a static (the
# layout check's state, read and written at every command it is handed);
# ITCM's sources keep their sections (no fewer instructions there).
set(ZV_FW_O3_SOURCES interp/*.cpp layers/*.cpp cv/*.cpp runtime/api/*_api.cpp cmd/cmd_record.cpp cmd/cmd_guard.cpp)
foreach(pattern ${ZV_FW_O3_SOURCES})
  file(GLOB_RECURSE o3_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  set_source_files_properties(${o3_sources} PROPERTIES COMPILE_OPTIONS "-O3;-fno-data-sections;-fsection-anchors")
endforeach()
target_link_options(zvfw PRIVATE -T${ZV_BOOT}/zvfw.ld -Wl,--gc-sections -Wl,-Map=zvfw.map
                    -Wl,--wrap=malloc,--wrap=free,--wrap=calloc,--wrap=realloc)
target_link_libraries(zvfw PRIVATE m)

# Raw images: ITCM (code and the data section's initial values) and the slow
# code that lives in device memory at 0x80000000.
add_custom_command(TARGET zvfw POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary -R .text.slow $<TARGET_FILE:zvfw> zvfw.bin
  COMMAND ${CMAKE_OBJCOPY} -O binary -j .text.slow $<TARGET_FILE:zvfw> zvfw_ddr.bin
  BYPRODUCTS zvfw.bin zvfw_ddr.bin
  VERBATIM)

add_test(NAME zvfw_layout
         COMMAND ${ZV_BOOT}/check-layout.sh $<TARGET_FILE:zvfw> arm-none-eabi-nm arm-none-eabi-readelf)
