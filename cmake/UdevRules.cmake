# The Linux udev rules that let the logged-in user open the device (its bootloader and the vendor
# interface of its normal firmware) without root, generated from the accepted USB ids
# (BREVALT_USB_DEVICES in config/settings.cmake). The "uaccess" tag has to be set before
# 73-seat-late.rules applies it, hence the 60- prefix.
set(BREVALT_UDEV_RULES_NAME 60-brevalt-firmware-update.rules)
set(BREVALT_UDEV_RULES_FILE ${PROJECT_BINARY_DIR}/${BREVALT_UDEV_RULES_NAME})

set(_rules "# Generated from BREVALT_USB_DEVICES by the build; install into /etc/udev/rules.d/.\n")
string(APPEND _rules "# Lets the user at the seat open the Brevalt devices' bootloader and vendor interfaces.\n")
foreach(_pair IN LISTS BREVALT_USB_DEVICES)
    string(REGEX MATCH "^([0-9a-fA-F]+):([0-9a-fA-F]+)$" _match "${_pair}")
    string(TOLOWER "${CMAKE_MATCH_1}" _vid)
    string(TOLOWER "${CMAKE_MATCH_2}" _pid)
    string(APPEND _rules "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"${_vid}\", ATTR{idProduct}==\"${_pid}\", TAG+=\"uaccess\"\n")
endforeach()
file(GENERATE OUTPUT ${BREVALT_UDEV_RULES_FILE} CONTENT "${_rules}")

install(FILES ${BREVALT_UDEV_RULES_FILE} DESTINATION lib/udev/rules.d)
