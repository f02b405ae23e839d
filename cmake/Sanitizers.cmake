# AddressSanitizer and UndefinedBehaviorSanitizer for the whole build (the test build turns them on).
# Every finding aborts the process, so a finding fails the test that caused it.
if(BREVALT_SANITIZE)
    set(_brevalt_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(${_brevalt_san_flags})
    add_link_options(-fsanitize=address,undefined)
endif()
