# The kernel as a static library for native builds outside R (tests,
# benchmarks): R's headers (Rmath.h, the visibility macro) come from the R
# installation, and the density from R's standalone math library.

set(ZARVO_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)

execute_process(COMMAND R RHOME OUTPUT_VARIABLE R_HOME
                OUTPUT_STRIP_TRAILING_WHITESPACE)
find_path(R_INCLUDE_DIR R.h HINTS ${R_HOME}/include /usr/share/R/include
          REQUIRED NO_DEFAULT_PATH)
find_library(RMATH_LIBRARY Rmath REQUIRED)

add_library(zarvo_kernel STATIC ${ZARVO_SRC}/kernel.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/rmath_bridge.cpp)
target_include_directories(zarvo_kernel PUBLIC ${ZARVO_SRC} ${R_INCLUDE_DIR})
target_link_libraries(zarvo_kernel PUBLIC ${RMATH_LIBRARY})
