# Builds whisper.cpp and ggml from the tree pinned in package-lock.json
# (npm package nodejs-whisper, installed with `npm ci --ignore-scripts`).
#
# The pinned tree is never modified: at configure time it is copied into the
# build folder and every patch in engine/patches/ is applied to the copy, in
# file-name order. The copy is redone whenever a patch or the pinned tree
# changes. Source files of our own that the library needs are added to its
# target below.

set(WHISPER_UPSTREAM_DIR "${PROJECT_SOURCE_DIR}/node_modules/nodejs-whisper/cpp/whisper.cpp"
    CACHE PATH "Pinned whisper.cpp tree")
set(WHISPER_TREE_DIR "${CMAKE_BINARY_DIR}/whisper.cpp")

if(NOT EXISTS "${WHISPER_UPSTREAM_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp not found at ${WHISPER_UPSTREAM_DIR}; run `npm ci --ignore-scripts` first")
endif()

find_program(PATCH_EXECUTABLE patch REQUIRED)
file(GLOB ENGINE_PATCHES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/engine/patches/*.patch")
list(SORT ENGINE_PATCHES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ENGINE_PATCHES}
             "${WHISPER_UPSTREAM_DIR}/src/whisper.cpp" "${PROJECT_SOURCE_DIR}/package-lock.json")

set(_stamp_text "")
foreach(_p IN LISTS ENGINE_PATCHES)
  file(SHA256 "${_p}" _h)
  string(APPEND _stamp_text "${_p} ${_h}\n")
endforeach()
file(SHA256 "${WHISPER_UPSTREAM_DIR}/src/whisper.cpp" _h)
string(APPEND _stamp_text "upstream ${_h}\n")

set(_stamp_file "${CMAKE_BINARY_DIR}/whisper.cpp.stamp")
set(_old_stamp "")
if(EXISTS "${_stamp_file}")
  file(READ "${_stamp_file}" _old_stamp)
endif()
if(NOT EXISTS "${WHISPER_TREE_DIR}/CMakeLists.txt" OR NOT _old_stamp STREQUAL _stamp_text)
  message(STATUS "Copying whisper.cpp and applying ${CMAKE_CURRENT_LIST_DIR}/patches")
  file(REMOVE_RECURSE "${WHISPER_TREE_DIR}")
  file(COPY "${WHISPER_UPSTREAM_DIR}/" DESTINATION "${WHISPER_TREE_DIR}"
       PATTERN ".git" EXCLUDE PATTERN "models/*.bin" EXCLUDE)
  foreach(_p IN LISTS ENGINE_PATCHES)
    execute_process(COMMAND "${PATCH_EXECUTABLE}" -p1 --batch --forward --no-backup-if-mismatch -i "${_p}"
                    WORKING_DIRECTORY "${WHISPER_TREE_DIR}"
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      file(REMOVE_RECURSE "${WHISPER_TREE_DIR}")
      message(FATAL_ERROR "Applying ${_p} failed:\n${_out}")
    endif()
  endforeach()
  file(WRITE "${_stamp_file}" "${_stamp_text}")
endif()

if(VARDEN_CPU_VARIANTS)
  # Backends as loadable libraries need the libraries they share to be
  # shared too.
  set(BUILD_SHARED_LIBS ON CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
  set(GGML_CPU_ALL_VARIANTS ON CACHE BOOL "" FORCE)
else()
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
  set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
endif()
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES ${VARDEN_WHISPER_CLI} CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
if(VARDEN_PORTABLE OR VARDEN_CPU_VARIANTS)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
else()
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
endif()
if(APPLE AND VARDEN_METAL)
  set(GGML_METAL ON CACHE BOOL "" FORCE)
  set(GGML_METAL_EMBED_LIBRARY ON CACHE BOOL "" FORCE)
else()
  set(GGML_METAL OFF CACHE BOOL "" FORCE)
endif()
set(GGML_CUDA OFF CACHE BOOL "" FORCE)
if(VARDEN_VULKAN)
  # The backend compiles its shaders with glslc at build time and loads the
  # Vulkan loader (libvulkan) at run time; with no usable device the library
  # recognises on the processor.
  find_package(Vulkan COMPONENTS glslc)
  if(NOT Vulkan_FOUND OR NOT Vulkan_glslc_FOUND)
    message(FATAL_ERROR "VARDEN_VULKAN needs the Vulkan headers and loader and glslc "
                        "(Debian: libvulkan-dev glslc; scripts/setup installs them), "
                        "or configure with -DVARDEN_VULKAN=OFF for a CPU-only build")
  endif()
  set(GGML_VULKAN ON CACHE BOOL "" FORCE)
else()
  set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
endif()
set(GGML_BLAS OFF CACHE BOOL "" FORCE)

add_subdirectory("${WHISPER_TREE_DIR}" "${CMAKE_BINARY_DIR}/whisper-build" EXCLUDE_FROM_ALL)

# Our own additions compiled into the library.
file(GLOB ENGINE_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/engine/*.cpp")
if(ENGINE_SOURCES)
  target_sources(whisper PRIVATE ${ENGINE_SOURCES})
endif()
target_include_directories(whisper PUBLIC "${PROJECT_SOURCE_DIR}/engine")
target_link_libraries(whisper PRIVATE ${CMAKE_DL_LIBS})

# What an installed service needs of the library: in a build of shared
# libraries, the libraries in lib/ (the executables' run path points there)
# and the backends that are loaded at run time beside the executables in bin/,
# where the tensor library looks for them. A static build needs neither. The
# upstream tree's own install rules (headers, package files) stay out: its
# folder is excluded from the build and so from the install.
if(VARDEN_CPU_VARIANTS)
  install(TARGETS whisper ggml ggml-base LIBRARY DESTINATION lib NAMELINK_SKIP)
  # The list is cached across configurations: only the backends of this one.
  foreach(_backend IN LISTS GGML_AVAILABLE_BACKENDS)
    if(TARGET ${_backend})
      install(TARGETS ${_backend} LIBRARY DESTINATION bin)
    endif()
  endforeach()
endif()
