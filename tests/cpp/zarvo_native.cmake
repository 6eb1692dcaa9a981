# The package's native code outside R: the one description from which the
# C++ tests, the fuzzers and the benchmarks build the kernel and the exact
# engine's R-free core. R's headers (Rmath.h, the visibility macro) come from
# the R installation, and the densities from R's standalone math library
# through a bridge generated from R's Rmath.h (rmath_bridge.cmake).
#
# Targets:
#   zarvo_headers  the include paths of src/ and R's headers (interface only)
#   zarvo_rmath    R's prefixed names over the standalone math library
#   zarvo_kernel   src/kernel.cpp: the walk with R's density
#   zarvo_engine   src/engine/*.cpp but the R binding: both methods
#
# Options, which apply to every target of the including directory:
#   ZARVO_SANITIZE  AddressSanitizer and UndefinedBehaviorSanitizer
#   ZARVO_FUZZ      the same plus libFuzzer's coverage (clang only); fuzz
#                   targets link with -fsanitize=fuzzer

set(ZARVO_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

option(ZARVO_SANITIZE
       "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZARVO_FUZZ "Build with libFuzzer coverage and both sanitizers" OFF)
if(ZARVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZARVO_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZARVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(-Wall -Wextra)

execute_process(COMMAND R RHOME OUTPUT_VARIABLE R_HOME
                OUTPUT_STRIP_TRAILING_WHITESPACE)
find_path(R_INCLUDE_DIR R.h HINTS ${R_HOME}/include /usr/share/R/include
          REQUIRED NO_DEFAULT_PATH)
find_library(RMATH_LIBRARY Rmath REQUIRED)

add_library(zarvo_headers INTERFACE)
target_include_directories(zarvo_headers INTERFACE ${ZARVO_SRC}
                                                   ${R_INCLUDE_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/rmath_bridge.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${R_INCLUDE_DIR}/Rmath.h)
zarvo_rmath_bridge(${R_INCLUDE_DIR}/Rmath.h ${RMATH_LIBRARY}
                   ${CMAKE_BINARY_DIR}/rmath_bridge.cpp)
add_library(zarvo_rmath STATIC EXCLUDE_FROM_ALL
            ${CMAKE_BINARY_DIR}/rmath_bridge.cpp)
target_link_libraries(zarvo_rmath PUBLIC ${RMATH_LIBRARY})

# Built where a target links them (EXCLUDE_FROM_ALL): the benchmarks need no
# engine, the fuzz build no test.
add_library(zarvo_kernel STATIC EXCLUDE_FROM_ALL ${ZARVO_SRC}/kernel.cpp)
target_link_libraries(zarvo_kernel PUBLIC zarvo_headers zarvo_rmath)

# Every method file of the engine, without the R binding (engine_call.cpp,
# engine_init.cpp), which needs R itself.
add_library(zarvo_engine STATIC EXCLUDE_FROM_ALL
            ${ZARVO_SRC}/engine/feature_pvalue.cpp
            ${ZARVO_SRC}/engine/exact_pvalue.cpp
            ${ZARVO_SRC}/engine/plan.cpp
            ${ZARVO_SRC}/engine/monotone_runs.cpp
            ${ZARVO_SRC}/engine/run_sum.cpp
            ${ZARVO_SRC}/engine/tail_start.cpp
            ${ZARVO_SRC}/engine/closed_form_total.cpp
            ${ZARVO_SRC}/engine/grid_total.cpp
            ${ZARVO_SRC}/engine/mixture_total.cpp
            ${ZARVO_SRC}/engine/tail_formula.cpp
            ${ZARVO_SRC}/engine/interval_sums.cpp
            ${ZARVO_SRC}/engine/region_doubletail.cpp
            ${ZARVO_SRC}/engine/region_deviance.cpp
            ${ZARVO_SRC}/engine/smooth_rest.cpp
            ${ZARVO_SRC}/engine/integrated_log_ratio.cpp
            ${ZARVO_SRC}/engine/split_distribution.cpp
            ${ZARVO_SRC}/engine/distribution_pvalue.cpp
            ${ZARVO_SRC}/engine/block_convolution.cpp
            ${ZARVO_SRC}/engine/stratified_test.cpp
            ${ZARVO_SRC}/engine/samples_pvalue.cpp
            ${ZARVO_SRC}/engine/samples_lanes.cpp
            ${ZARVO_SRC}/engine/samples_rows.cpp
            ${ZARVO_SRC}/engine/samples_mixture.cpp
            ${ZARVO_SRC}/engine/samples_mixture_pvalue.cpp
            ${ZARVO_SRC}/engine/spectral_convolution.cpp
            ${ZARVO_SRC}/engine/spectral_pvalue.cpp
            ${ZARVO_SRC}/engine/weighted_blocks.cpp
            ${ZARVO_SRC}/engine/profile_deviance.cpp)
target_include_directories(zarvo_engine PUBLIC ${ZARVO_SRC}/engine)
target_link_libraries(zarvo_engine PUBLIC zarvo_headers zarvo_rmath)
