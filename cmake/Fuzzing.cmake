# libFuzzer builds (BREVALT_FUZZ): clang only. Every object gets libFuzzer's coverage hooks, so the
# engine code under test steers the fuzzer; the fuzz targets themselves link libFuzzer's main.
if(BREVALT_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "BREVALT_FUZZ needs clang: configure with CC=clang CXX=clang++")
    endif()
    if(NOT BREVALT_SANITIZE)
        message(FATAL_ERROR "BREVALT_FUZZ needs BREVALT_SANITIZE=ON: a fuzz run is only as good as the checks it trips")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
