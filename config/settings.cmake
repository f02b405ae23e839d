# The settings supplied with the build, in one place. A packager sets the maker's real values on the
# configure command line, for example:
#   cmake -S . -B build -DBREVALT_FIRMWARE_SERVICE_URL=https://firmware.maker.invalid/fw/ ...
# The defaults are placeholders: addresses under the reserved example.com domain, USB ids under the
# unassigned vendor id 0xFFFF and the MIDI non-commercial manufacturer id 7D.

# Base address of the firmware service (list, files, usage report, tool version). Ends in "/".
# Overridden at run time by the environment variable BREVALT_FIRMWARE_SERVICE_URL.
set(BREVALT_FIRMWARE_SERVICE_URL "https://firmware.example.com/" CACHE STRING
    "Firmware service base address, ending in /")

# The maker's web site (support, changelog and bootloader-instructions pages). Ends in "/".
# Overridden at run time by the environment variable BREVALT_WEBSITE_URL.
set(BREVALT_WEBSITE_URL "https://www.example.com/" CACHE STRING
    "Maker web site base address, ending in /")

# The usage report's access pair: the first form field's name and value, 28 alphanumerics each.
set(BREVALT_USAGE_REPORT_ACCESS_NAME  "PlaceholderAccessName0000000" CACHE STRING
    "Usage report access field name (28 alphanumeric characters)")
set(BREVALT_USAGE_REPORT_ACCESS_VALUE "PlaceholderAccessValue000000" CACHE STRING
    "Usage report access field value (28 alphanumeric characters)")

# The five accepted USB (vendor id, product id) pairs, as "vid:pid" in hexadecimal, separated by ";".
set(BREVALT_USB_DEVICES "ffff:0001;ffff:0002;ffff:0003;ffff:0004;ffff:0005" CACHE STRING
    "Accepted USB ids, five vid:pid pairs in hexadecimal")

# The maker's 3-byte system-exclusive manufacturer id, as three hexadecimal bytes.
set(BREVALT_SYSEX_MANUFACTURER_ID "7d 00 00" CACHE STRING
    "System-exclusive manufacturer id, three hexadecimal bytes")

# --- turned into C++ initialisers for the generated header -----------------------------------------
# The tool appends paths and queries to both addresses, so without the final "/" every file, report
# and page address would be wrong.
foreach(_setting BREVALT_FIRMWARE_SERVICE_URL BREVALT_WEBSITE_URL)
    if(NOT "${${_setting}}" MATCHES "/$")
        message(FATAL_ERROR "${_setting} must end in \"/\": '${${_setting}}'")
    endif()
endforeach()

foreach(_setting BREVALT_USAGE_REPORT_ACCESS_NAME BREVALT_USAGE_REPORT_ACCESS_VALUE)
    string(LENGTH "${${_setting}}" _len)
    if(NOT _len EQUAL 28 OR NOT "${${_setting}}" MATCHES "^[A-Za-z0-9]+$")
        message(FATAL_ERROR "${_setting} must be 28 alphanumeric characters")
    endif()
endforeach()

set(BREVALT_USB_DEVICE_ROWS "")
list(LENGTH BREVALT_USB_DEVICES _usb_count)
if(NOT _usb_count EQUAL 5)
    message(FATAL_ERROR "BREVALT_USB_DEVICES must hold five vid:pid pairs")
endif()
foreach(_pair IN LISTS BREVALT_USB_DEVICES)
    if(NOT _pair MATCHES "^([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]):([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F])$")
        message(FATAL_ERROR "BREVALT_USB_DEVICES: '${_pair}' is not vid:pid in hexadecimal")
    endif()
    string(APPEND BREVALT_USB_DEVICE_ROWS "{ 0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2} }, ")
endforeach()

separate_arguments(_sysex_bytes UNIX_COMMAND "${BREVALT_SYSEX_MANUFACTURER_ID}")
list(LENGTH _sysex_bytes _sysex_count)
if(NOT _sysex_count EQUAL 3)
    message(FATAL_ERROR "BREVALT_SYSEX_MANUFACTURER_ID must be three hexadecimal bytes")
endif()
set(BREVALT_SYSEX_MANUFACTURER_ID_BYTES "")
foreach(_byte IN LISTS _sysex_bytes)
    if(NOT _byte MATCHES "^[0-7][0-9a-fA-F]$")
        message(FATAL_ERROR "BREVALT_SYSEX_MANUFACTURER_ID: '${_byte}' is not a 7-bit hexadecimal byte")
    endif()
    string(APPEND BREVALT_SYSEX_MANUFACTURER_ID_BYTES "0x${_byte}, ")
endforeach()
