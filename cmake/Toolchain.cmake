# Compiler settings for our own code. Third-party headers come in as SYSTEM
# includes, so warnings-as-errors applies only to what we write.

add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow=local -Wnon-virtual-dtor)
target_include_directories(qv_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> unless __cpp_concepts says C++20 concepts;
  # clang 16 implements what it needs but still reports the older value.
  target_compile_options(qv_options INTERFACE
    -D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined
    # -Wshadow=local is GCC's spelling; clang does not know it.
    -Wno-unknown-warning-option)
endif()

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
