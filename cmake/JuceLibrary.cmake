# JUCE from Debian's juce-modules-source, compiled once into one static library (brevalt_juce)
# that the tool and every test link. The module sources are added to brevalt_juce only; consumers
# get the include paths and definitions through its interface.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
# Debian's JUCE leaves the bundled FLAC and Ogg Vorbis code out and expects the system libraries.
pkg_check_modules(JUCE_SYSTEM_DEPS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg alsa libcurl freetype2 fontconfig libpng zlib libjpeg)

add_library(brevalt_juce STATIC)
target_link_libraries(brevalt_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_cryptography
    PUBLIC
        juce::juce_recommended_config_flags
        PkgConfig::JUCE_SYSTEM_DEPS)
target_compile_definitions(brevalt_juce
    PUBLIC
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_USE_CURL=1
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
        JUCE_WEB_BROWSER=0
        JUCE_JACK=0
        JUCE_ALSA=1
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_MODAL_LOOPS_PERMITTED=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1)
# Hand the modules' include paths and definitions to every consumer without their sources.
target_include_directories(brevalt_juce INTERFACE $<TARGET_PROPERTY:brevalt_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(brevalt_juce INTERFACE $<TARGET_PROPERTY:brevalt_juce,COMPILE_DEFINITIONS>)
target_compile_options(brevalt_juce PRIVATE -w)
set_target_properties(brevalt_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
