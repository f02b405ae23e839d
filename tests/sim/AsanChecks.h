#pragma once
// AddressSanitizer's view of the I/O that the simulator library answers in place of the C library.
//
// A process built with AddressSanitizer checks the buffers of its read, write and ioctl calls in
// the runtime's own read, write and ioctl, which this library, preloaded ahead of the runtime,
// comes before. So those calls on a descriptor that is not a simulated node go on to the runtime's
// interceptors (exported by gcc's libasan as __interceptor_<name>), which check them as they would
// without the preloads and then call the C library; without the runtime, to the C library itself.
// A read, write or ioctl of a simulated node goes to umockdev's preload, which no sanitizer sees:
// the bytes a read or write moves, and the struct and data buffer of a usbfs request, are checked
// here through the runtime's public interface. (Not the buffers that other requests point to:
// usbfs's generic USBDEVFS_IOCTL, an isochronous URB's packets.)
//
// Looked up before any call could come from a signal handler (see TrackedDescriptors.cpp); this
// file is built without sanitizers, as it runs before a sanitizer's start-up code may have run.
#include <cstddef>

namespace Brevalt::Sim::Asan
{
    // The runtime's checking version of a C library function ("read"), or null without the runtime
    // or where it came in after the C library (as a dependency of this library's, into a program
    // built without sanitizers: its interceptors would call back here).
    void* interceptor (const char* name);

    // Looks up the runtime's interface; before the first node's buffer is checked.
    void lookUpInterface();

    // Reports, as AddressSanitizer does, a buffer of `size` bytes at `buffer` that a call moved
    // bytes into (`written`) or out of, and ends the process, when any of them is not addressable.
    // Nothing without the runtime.
    void checkTransfer (const void* buffer, std::size_t size, bool written);

    // The same for a usbfs request on a simulated node (USBDEVFS_*): its struct, as long as the
    // request's number says, and the data of a control or bulk transfer or of a URB.
    void checkUsbfsRequest (unsigned long request, void* argument);
}
