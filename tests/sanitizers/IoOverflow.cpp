// Overflows a 16-byte heap buffer through one call, which AddressSanitizer must report whatever
// libraries are preloaded: read, write, fread, fwrite, recv or send of 64 bytes; ioctl of
// FIONREAD (4 bytes) at its last 2 bytes, or, on a node, of a 64-byte usbfs bulk transfer from an
// input endpoint. It uses a pipe (a socket pair for recv and send), or, given "node", a simulated
// node: a device's node in a umockdev testbed of its own (run under umockdev's preload).
//   io_overflow read|write|ioctl|fread|fwrite|recv|send [node]
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace
{
    constexpr std::size_t moving = 64;

    int simulatedNode()
    {
        static UMockdevTestbed* const testbed = umockdev_testbed_new();
        const std::string description = "P: /devices/brevalt-io-probe\n"
                                        "N: brevalt-io-probe=" + std::string (2 * moving, '0') + "\n"
                                        "E: SUBSYSTEM=misc\n";
        GError* error = nullptr;
        if (! umockdev_testbed_add_from_string (testbed, description.c_str(), &error))
            return -1;
        return ::open ("/dev/brevalt-io-probe", O_RDWR | O_CLOEXEC);
    }

    // The end to read from (with `moving` bytes waiting) or to write to.
    int pipeEnd (bool reading, bool socket)
    {
        int ends[2];
        static const char waiting[moving] = {};
        if ((socket ? ::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2 (ends, O_CLOEXEC)) != 0)
            return -1;
        if (reading && ::write (ends[1], waiting, sizeof (waiting)) != ssize_t (sizeof (waiting)))
            return -1;
        return reading ? ends[0] : ends[1];
    }
}

int main (int argc, char** argv)
{
    const std::string call = argc > 1 ? argv[1] : "";
    if (call != "read" && call != "write" && call != "ioctl" && call != "fread" && call != "fwrite"
        && call != "recv" && call != "send")
    {
        std::fprintf (stderr, "usage: %s read|write|ioctl|fread|fwrite|recv|send [node]\n", argv[0]);
        return 2;
    }
    const bool node = argc > 2 && std::strcmp (argv[2], "node") == 0;
    const bool writing = call == "write" || call == "fwrite" || call == "send";
    const int descriptor = node ? simulatedNode() : pipeEnd (! writing, call == "recv" || call == "send");
    if (descriptor < 0)
    {
        std::perror ("io_overflow: no descriptor");
        return 2;
    }

    const auto buffer = std::make_unique<char[]> (16);
    volatile std::size_t size = moving;   // past the buffer, unknown to the compiler
    ssize_t moved = -1;
    if (call == "read")
        moved = ::read (descriptor, buffer.get(), size);
    else if (call == "write")
        moved = ::write (descriptor, buffer.get(), size);
    else if (call == "fread")
        moved = ssize_t (std::fread (buffer.get(), 1, size, ::fdopen (descriptor, "r")));
    else if (call == "fwrite")
        moved = ssize_t (std::fwrite (buffer.get(), 1, size, ::fdopen (descriptor, "w")));
    else if (call == "recv")
        moved = ::recv (descriptor, buffer.get(), size, 0);
    else if (call == "send")
        moved = ::send (descriptor, buffer.get(), size, 0);
    else if (node)
    {
        usbdevfs_bulktransfer transfer {};
        transfer.ep = 0x81;
        transfer.len = unsigned (size);
        transfer.data = buffer.get();
        moved = ::ioctl (descriptor, USBDEVFS_BULK, &transfer);
    }
    else
        moved = ::ioctl (descriptor, FIONREAD, buffer.get() + 14);
    std::printf ("io_overflow: %s answered %zd, unreported\n", call.c_str(), moved);
    return 0;
}
