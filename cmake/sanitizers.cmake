# KAVRIX_SANITIZE: a -fsanitize list for the whole build ("address,undefined",
# "thread"), without recovery, so that the first report fails the test.
# KAVRIX_FUZZ: build the libFuzzer targets in fuzz/ (clang only); the library
# code is then instrumented for coverage and with ASan and UBSan.
set(KAVRIX_SANITIZE "" CACHE STRING "Sanitizers for the whole build, e.g. address,undefined")
option(KAVRIX_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(KAVRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KAVRIX_FUZZ needs clang (CXX=clang++)")
  endif()
  if(KAVRIX_SANITIZE STREQUAL "")
    set(KAVRIX_SANITIZE "address,undefined")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(NOT KAVRIX_SANITIZE STREQUAL "")
  add_compile_options(-fsanitize=${KAVRIX_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan-ignorelist.txt)
  endif()
  add_link_options(-fsanitize=${KAVRIX_SANITIZE} -fno-sanitize-recover=all)
endif()
