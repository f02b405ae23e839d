// An open of a simulated device's node (/dev/bus/usb/BBB/DDD) that the node's permissions refuse
// (a user without the udev rule, see SimulatedUsbBus::setUserAccess) is refused here, with the
// kernel's own answer for the node in the testbed, before umockdev's preload sees it.
//
// umockdev 0.17.16's preload (Debian 12's) hands every open of a node under /dev to its ioctl
// emulation, also one that failed: it then connects a socket to the device's ioctl handler for a
// descriptor that does not exist (-1) and keeps it in a table of 50 entries that nothing ever
// takes it out of again. The 50th refused open of a process fills that table, and the next open of
// any node aborts the process. So this library comes first among the preloaded ones, and what an
// open of a node would be refused never reaches umockdev's; every other open goes on to it.
#include "tests/sim/NextInLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

namespace
{
    // True, with errno set, when the node in the testbed refuses the access asked for.
    bool refused (const char* path, int flags)
    {
        static constexpr char usbNodes[] = "/dev/bus/usb/";
        const char* testbed = std::getenv ("UMOCKDEV_DIR");
        if (testbed == nullptr || path == nullptr || std::strncmp (path, usbNodes, sizeof (usbNodes) - 1) != 0)
            return false;
        // The node in the testbed is a plain file: opening it asks the kernel, and does nothing else.
        const auto node = std::string (testbed) + path;
        const int probe = ::openat (AT_FDCWD, node.c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
        if (probe >= 0)
        {
            ::close (probe);
            return false;
        }
        return errno == EACCES || errno == EPERM;   // else (no such node) umockdev's preload answers
    }

    using OpenFunction = int (*) (const char*, int, ...);
    using CheckedOpenFunction = int (*) (const char*, int);

    // An open with the mode it may carry, passed on unless refused here.
    int openUnlessRefused (OpenFunction next, const char* path, int flags, va_list arguments)
    {
        const auto mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode_t (va_arg (arguments, unsigned int)) : 0;
        return refused (path, flags) ? -1 : next (path, flags, mode);
    }
}

using Brevalt::Sim::nextInLine;

extern "C" int open (const char* path, int flags, ...)
{
    static const auto next = nextInLine<OpenFunction> ("open");
    va_list arguments;
    va_start (arguments, flags);
    const int result = openUnlessRefused (next, path, flags, arguments);
    va_end (arguments);
    return result;
}

extern "C" int open64 (const char* path, int flags, ...)
{
    static const auto next = nextInLine<OpenFunction> ("open64");
    va_list arguments;
    va_start (arguments, flags);
    const int result = openUnlessRefused (next, path, flags, arguments);
    va_end (arguments);
    return result;
}

// What open compiles to with the C library's checks on.
extern "C" int __open_2 (const char* path, int flags)
{
    static const auto next = nextInLine<CheckedOpenFunction> ("__open_2");
    return refused (path, flags) ? -1 : next (path, flags);
}

extern "C" int __open64_2 (const char* path, int flags)
{
    static const auto next = nextInLine<CheckedOpenFunction> ("__open64_2");
    return refused (path, flags) ? -1 : next (path, flags);
}
