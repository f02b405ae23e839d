#include "tests/sim/HostDevices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Brevalt::Sim
{
    namespace
    {
        // Copies `text` to `into` at `length`; false when it does not fit.
        bool append (NormalisedPath& into, std::size_t& length, const char* text)
        {
            const auto size = std::strlen (text);
            if (length + size + 1 > sizeof (into))
                return false;
            std::memcpy (into + length, text, size + 1);
            length += size;
            return true;
        }

        // The real folder a relative path starts from (past umockdev's getcwd and readlink).
        bool startingFolder (int directory, NormalisedPath& into)
        {
            char link[32] = "/proc/self/cwd";
            if (directory != AT_FDCWD)
            {
                // "/proc/self/fd/<directory>", without the C library's formatting.
                char digits[16];
                int count = 0;
                for (unsigned value = unsigned (directory); count == 0 || value != 0; value /= 10)
                    digits[count++] = char ('0' + value % 10);
                std::size_t length = sizeof ("/proc/self/fd/") - 1;
                std::memcpy (link, "/proc/self/fd/", length);
                while (count > 0)
                    link[length++] = digits[--count];
                link[length] = '\0';
            }
            const auto length = ::syscall (SYS_readlinkat, AT_FDCWD, link, into, sizeof (into) - 1);
            if (length <= 0 || into[0] != '/')
                return false;
            into[length] = '\0';
            return true;
        }

        // Takes out "//", "." and ".." in place, as the kernel resolves them (".." of "/" is "/").
        void normalise (char* path)
        {
            char* out = path;   // the normalised path so far, without a trailing '/'
            const char* in = path;
            while (*in != '\0')
            {
                while (*in == '/')
                    ++in;
                const char* end = in;
                while (*end != '\0' && *end != '/')
                    ++end;
                const auto size = std::size_t (end - in);
                if (size == 0 || (size == 1 && in[0] == '.'))
                    ;
                else if (size == 2 && in[0] == '.' && in[1] == '.')
                {
                    while (out > path && *--out != '/')
                        ;
                }
                else
                {
                    *out++ = '/';
                    std::memmove (out, in, size);
                    out += size;
                }
                in = end;
            }
            if (out == path)
                *out++ = '/';
            *out = '\0';
        }

        bool isWithin (const char* path, const char* folder)
        {
            const auto length = std::strlen (folder);
            return std::strncmp (path, folder, length) == 0 && (path[length] == '\0' || path[length] == '/');
        }
    }

    HostDeviceFolder hostDeviceFolderOf (int directory, const char* path, NormalisedPath& normalised)
    {
        if (path == nullptr)
            return HostDeviceFolder::none;
        std::size_t length = 0;
        normalised[0] = '\0';
        if (path[0] != '/')
        {
            // Only a relative path from a folder of the host's /dev can name one of them.
            if (! startingFolder (directory, normalised) || ! isWithin (normalised, "/dev"))
                return HostDeviceFolder::none;
            length = std::strlen (normalised);
            if (! append (normalised, length, "/"))
                return HostDeviceFolder::none;
        }
        if (! append (normalised, length, path))
            return HostDeviceFolder::none;   // longer than the kernel takes
        normalise (normalised);
        if (isWithin (normalised, "/dev/bus/usb"))
            return HostDeviceFolder::usb;
        // udev's links by device number lead there too: USB devices' (major 189) and sound's (116).
        if (isWithin (normalised, "/dev/snd") || std::strncmp (normalised, "/dev/char/189:", 14) == 0
            || std::strncmp (normalised, "/dev/char/116:", 14) == 0)
            return HostDeviceFolder::hostOnly;
        return HostDeviceFolder::none;
    }

    bool testbedHas (const char* testbedRoot, const char* normalised)
    {
        NormalisedPath inTestbed;
        std::size_t length = 0;
        return append (inTestbed, length, testbedRoot) && append (inTestbed, length, normalised)
               && ::syscall (SYS_faccessat, AT_FDCWD, inTestbed, F_OK) == 0;
    }

    namespace
    {
        // How many shared locks this thread holds.
        thread_local int sharedOnThisThread = 0;
    }

    TestbedNodeLock::TestbedNodeLock (const char* testbedRoot, Kind kind)
    {
        // umockdev's preload ends the process from inside an open that it cannot complete: the bus
        // ends then on the thread that holds the lock shared, and must not wait for itself.
        if (kind == exclusive && sharedOnThisThread > 0)
            return;
        const int error = errno;
        folder = int (::syscall (SYS_openat, AT_FDCWD, testbedRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder >= 0)
            while (::flock (folder, kind == shared ? LOCK_SH : LOCK_EX) != 0)
                if (errno != EINTR)
                {
                    ::syscall (SYS_close, folder);
                    folder = -1;
                    break;
                }
        if (folder >= 0 && kind == shared)
            ++sharedOnThisThread;
        sharing = kind == shared;
        errno = error;
    }

    TestbedNodeLock::~TestbedNodeLock()
    {
        const int error = errno;
        if (folder >= 0)
        {
            ::syscall (SYS_close, folder);
            if (sharing)
                --sharedOnThisThread;
        }
        errno = error;
    }
}
