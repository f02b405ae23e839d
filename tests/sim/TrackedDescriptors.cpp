// Every open here, by whatever call (open, openat, creat, fopen and their 64-bit and checked
// forms), keeps the host's devices that the simulation stands in for out of reach: a path under
// /dev/bus/usb opens the testbed's node or answers ENOENT, one under /dev/snd (or a link of udev's
// to such a device) answers ENOENT (HostDevices.h). And every read, write and ioctl here is
// checked by AddressSanitizer when its runtime is in the process, as it would be without this
// library (AsanChecks.h).
//
// The descriptors umockdev's preload keeps track of: those of device nodes opened under /dev, and
// uevent listeners (netlink sockets of the kind udev's monitor, and so each libusb context, opens).
// umockdev 0.17.16's preload (Debian 12's) keeps each kind in a table of 50 places that it guards
// against no thread, and looks up in both every descriptor that the process closes, reads, writes
// or controls. Three faults follow, each of which ends the process, and this library, preloaded
// ahead of umockdev's, keeps them away from every process it is in:
//
// - A failed open of a node (one that the node's permissions refuse, as for a user without the
//   udev rule; one of a device that has just gone) is recorded as descriptor -1 and never taken
//   out: the 50th aborts the process ("fd_map_add(): overflow"). Here such a record is taken out
//   at once, as umockdev's preload takes out any: by a close of that descriptor, -1.
// - A lookup while another thread adds to the table can see a place being filled still holding
//   the number it held before: a close of that number then aborts ("fd_map_remove(): did not find
//   fd"), and a read or write of it is sent to a device's handler. Here only the descriptors of
//   nodes reach umockdev's preload when closed, read, written or controlled; those of everything
//   else (pipes, sockets, files) go to the C library, as umockdev's would send them. A
//   node's descriptor is never looked up wrongly: the table gives a number its lowest place, and a
//   lookup finds that before any place that held the number earlier. Its close (which takes it out
//   of the table) and every open of a node (which puts one in) take turns.
// - The uevent listeners are answered here altogether, as umockdev's preload would answer them: a
//   Unix datagram socket, bound in the testbed where the simulated bus delivers its uevents (see
//   UeventSends.h), under a name of its own ("<process id>-<serial>": a listener never takes
//   another's file, in this process or another sharing the testbed), whose file goes with its
//   close, and whose messages come from udev's netlink group and from root. umockdev's table of
//   them stays empty, and a recvmsg given no room for the sender no longer has one written to
//   nowhere.
#include "tests/sim/AsanChecks.h"
#include "tests/sim/HostDevices.h"
#include "tests/sim/NextInLine.h"
#include "tests/sim/UeventSends.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>

namespace
{
    using Brevalt::Sim::cLibrarys;
    using Brevalt::Sim::nextInLine;

    const char* testbed()
    {
        return std::getenv ("UMOCKDEV_DIR");
    }

    // Descriptors by number: zero-initialised, as everything here is constant-initialised, since
    // these functions are called before this library's start-up code has run.
    class DescriptorSet
    {
    public:
        bool contains (int descriptor) const
        {
            return descriptor >= 0 && descriptor < limit && members[descriptor].load();
        }

        // False for a number beyond what this holds.
        bool add (int descriptor)
        {
            if (descriptor < 0 || descriptor >= limit)
                return false;
            members[descriptor] = true;
            return true;
        }

        // Before the descriptor is closed: after, its number may already be another's.
        void remove (int descriptor)
        {
            if (descriptor >= 0 && descriptor < limit)
                members[descriptor] = false;
        }

    private:
        static constexpr int limit = 1 << 16;
        std::atomic<bool> members[limit];
    };

    //==============================================================================================
    // Nodes: every descriptor an open of a path under /dev gave in a testbed (umockdev's table
    // holds some of them), and the turns at that table.
    DescriptorSet nodes;
    pthread_mutex_t nodeTable = PTHREAD_MUTEX_INITIALIZER;

    struct NodeTableTurn
    {
        NodeTableTurn() { ::pthread_mutex_lock (&nodeTable); }
        ~NodeTableTurn() { ::pthread_mutex_unlock (&nodeTable); }
        NodeTableTurn (const NodeTableTurn&) = delete;
        NodeTableTurn& operator= (const NodeTableTurn&) = delete;
    };

    // A fork waits for its turn, so that no child starts with the table half changed.
    void takeTurnBeforeFork() { ::pthread_mutex_lock (&nodeTable); }
    void giveTurnBackAfterFork() { ::pthread_mutex_unlock (&nodeTable); }
    void freshTurnsInChild() { ::pthread_mutex_init (&nodeTable, nullptr); }

    // Where each call goes: to the C library's own (through AddressSanitizer's check of it, for
    // those it checks, see AsanChecks.h), or on to umockdev's preload (which takes it to the
    // device's handler for a node). Looked up at the first call, or at start-up at the latest:
    // before any signal handler (which may write to a pipe) can make the first.
    template <typename Function>
    struct Ways
    {
        Function own, next;
    };

    using ReadFunction = ssize_t (*) (int, void*, size_t);
    using WriteFunction = ssize_t (*) (int, const void*, size_t);
    using IoctlFunction = int (*) (int, unsigned long, ...);
    using CloseFunction = int (*) (int);
    using FcloseFunction = int (*) (FILE*);

    template <typename Function>
    Ways<Function> lookUp (const char* name)
    {
        return { cLibrarys<Function> (name), nextInLine<Function> (name) };
    }

    template <typename Function>
    Ways<Function> lookUpChecked (const char* name)
    {
        auto* const checked = reinterpret_cast<Function> (Brevalt::Sim::Asan::interceptor (name));
        return { checked != nullptr ? checked : cLibrarys<Function> (name), nextInLine<Function> (name) };
    }

    const Ways<ReadFunction>& reads() { static const auto ways = lookUpChecked<ReadFunction> ("read"); return ways; }
    const Ways<WriteFunction>& writes() { static const auto ways = lookUpChecked<WriteFunction> ("write"); return ways; }
    const Ways<IoctlFunction>& ioctls() { static const auto ways = lookUpChecked<IoctlFunction> ("ioctl"); return ways; }
    const Ways<CloseFunction>& closes() { static const auto ways = lookUp<CloseFunction> ("close"); return ways; }
    const Ways<FcloseFunction>& fcloses() { static const auto ways = lookUp<FcloseFunction> ("fclose"); return ways; }

    [[gnu::constructor]] void setUp()
    {
        reads(), writes(), ioctls(), closes(), fcloses();
        Brevalt::Sim::Asan::lookUpInterface();
        ::pthread_atfork (takeTurnBeforeFork, giveTurnBackAfterFork, freshTurnsInChild);
    }

    bool isNodePath (const char* path)
    {
        return testbed() != nullptr && path != nullptr && std::strncmp (path, "/dev/", 5) == 0;
    }

    int closeThroughUmockdev (int descriptor)
    {
        return closes().next (descriptor);
    }

    // An open of a node, in its turn; a failed one leaves no record.
    template <typename Open>
    auto openNode (Open open)
    {
        const NodeTableTurn turn;
        const auto opened = open();
        const int error = errno;
        if (opened.descriptor < 0)
            closeThroughUmockdev (-1);
        else if (! nodes.add (opened.descriptor))
        {
            std::fprintf (stderr, "simulator library: node descriptor %d beyond its tables\n", opened.descriptor);
            std::abort();
        }
        errno = error;
        return opened.result;
    }

    // Whether an open goes on to umockdev's preload or to the C library itself.
    enum class passedOn { no, yes };

    bool startsWithFolder (const char* path, const char* folder)
    {
        const auto length = std::strlen (folder);
        return std::strncmp (path, folder, length) == 0 && (path[length] == '/' || path[length] == '\0');
    }

    // A relative path (found from a folder umockdev's preload may have opened) and the root itself
    // stay with umockdev's preload, as before.
    bool umockdevStandsInFor (const char* path)
    {
        const char* const root = testbed();
        if (root == nullptr || path == nullptr)
            return false;
        if (path[0] != '/' || path[1] == '\0' || startsWithFolder (path, "/sys") || startsWithFolder (path, "/proc"))
            return true;
        return startsWithFolder (path, "/dev") && Brevalt::Sim::testbedHas (root, path);
    }

    template <typename Result>
    struct Opened
    {
        int descriptor;
        Result result;
    };

    // Every open of a path, however the call names it: `open (path)` makes the call and says what
    // it opened; `failed` is its answer for a failure. A path under /dev/bus/usb opens the testbed's
    // node alone (ENOENT when it has none: nothing passes it on to the host's, see HostDevices.h),
    // one under /dev/snd nothing; any other path under /dev in a testbed opens as a node, in turn.
    //
    // A path umockdev's preload does not stand in for (outside /dev, /sys and /proc, or under /dev
    // but not in the testbed) goes straight to the C library, as umockdev would pass it on: umockdev
    // first takes a lock of its own that no fork handler frees, so a child forked while another
    // thread held it would wait for ever at its first open before exec (a framework's child process
    // opens /dev/null there), keeping a copy of every descriptor of its parent's.
    template <typename Result, typename Open>
    Result openPath (int directory, const char* path, Result failed, Open open)
    {
        using Brevalt::Sim::HostDeviceFolder;
        using Brevalt::Sim::TestbedNodeLock;
        Brevalt::Sim::NormalisedPath normalised;
        const auto folder = Brevalt::Sim::hostDeviceFolderOf (directory, path, normalised);
        if (folder == HostDeviceFolder::none)
        {
            if (! umockdevStandsInFor (path))
                return open (path, passedOn::no).result;
            if (! isNodePath (path))
                return open (path, passedOn::yes).result;
            return openNode ([&] { return open (path, passedOn::yes); });
        }
        const char* const root = testbed();
        if (folder == HostDeviceFolder::hostOnly || root == nullptr)
        {
            errno = ENOENT;
            return failed;
        }
        return openNode ([&] {
            const TestbedNodeLock nodesStay (root, TestbedNodeLock::shared);
            if (! nodesStay.held() || ! Brevalt::Sim::testbedHas (root, normalised))
            {
                errno = ENOENT;
                return Opened<Result> { -1, failed };
            }
            return open (normalised, passedOn::yes);
        });
    }

    using OpenFunction = int (*) (const char*, int, ...);
    using OpenatFunction = int (*) (int, const char*, int, ...);
    using CheckedOpenFunction = int (*) (const char*, int);

    mode_t modeOf (int flags, va_list arguments)
    {
        return (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode_t (va_arg (arguments, unsigned int)) : 0;
    }

    Opened<int> openedDescriptor (int descriptor)
    {
        return { descriptor, descriptor };
    }

    int openWithMode (const Ways<OpenFunction>& ways, const char* path, int flags, va_list arguments)
    {
        const auto mode = modeOf (flags, arguments);
        return openPath (AT_FDCWD, path, -1, [&] (const char* opening, passedOn on) {
            return openedDescriptor ((on == passedOn::yes ? ways.next : ways.own) (opening, flags, mode));
        });
    }

    int openatWithMode (const Ways<OpenatFunction>& ways, int directory, const char* path, int flags, va_list arguments)
    {
        const auto mode = modeOf (flags, arguments);
        return openPath (directory, path, -1, [&] (const char* opening, passedOn on) {
            return openedDescriptor ((on == passedOn::yes ? ways.next : ways.own) (directory, opening, flags, mode));
        });
    }

    int checkedOpen (const Ways<CheckedOpenFunction>& ways, const char* path, int flags)
    {
        return openPath (AT_FDCWD, path, -1, [&] (const char* opening, passedOn on) {
            return openedDescriptor ((on == passedOn::yes ? ways.next : ways.own) (opening, flags));
        });
    }

    // The calls with no mode to pass on, or one given outright.
    int openWithFlags (const Ways<OpenFunction>& ways, const char* path, int flags, mode_t mode)
    {
        return openPath (AT_FDCWD, path, -1, [&] (const char* opening, passedOn on) {
            return openedDescriptor ((on == passedOn::yes ? ways.next : ways.own) (opening, flags, mode));
        });
    }

    int openatWithFlags (const Ways<OpenatFunction>& ways, int directory, const char* path, int flags)
    {
        return openPath (directory, path, -1, [&] (const char* opening, passedOn on) {
            return openedDescriptor ((on == passedOn::yes ? ways.next : ways.own) (directory, opening, flags));
        });
    }

    using FopenFunction = FILE* (*) (const char*, const char*);

    FILE* fopenStream (const Ways<FopenFunction>& ways, const char* path, const char* mode)
    {
        return openPath (AT_FDCWD, path, static_cast<FILE*> (nullptr), [&] (const char* opening, passedOn on) {
            FILE* stream = (on == passedOn::yes ? ways.next : ways.own) (opening, mode);
            return Opened<FILE*> { stream != nullptr ? ::fileno (stream) : -1, stream };
        });
    }

    //==============================================================================================
    // Uevent listeners: every netlink socket of udev's kind asked for in a testbed, answered here.
    DescriptorSet listeners;
    std::atomic<unsigned> listenersBound { 0 };

    using ListenerPath = char[sizeof (sockaddr_un::sun_path)];

    // "<testbed>/<listener folder>", then "/<process id>-" when given one, then "<serial>" when
    // given that too; false when it does not fit.
    bool listenerPath (ListenerPath& path, pid_t process = 0, const unsigned* serial = nullptr)
    {
        int length = std::snprintf (path, sizeof (path), "%s/%s", testbed(), Brevalt::Sim::ueventListenerFolder);
        if (length > 0 && process != 0 && std::size_t (length) < sizeof (path))
            length += std::snprintf (path + length, sizeof (path) - std::size_t (length), "/%d-", int (process));
        if (length > 0 && serial != nullptr && std::size_t (length) < sizeof (path))
            length += std::snprintf (path + length, sizeof (path) - std::size_t (length), "%u", *serial);
        return length > 0 && std::size_t (length) < sizeof (path);
    }

    // A listener's file goes with its close (its name is its own: no other listener has it). Only
    // this process's own: a forked child closing its copy leaves the parent's listening.
    void forgetListener (int descriptor)
    {
        if (! listeners.contains (descriptor))
            return;
        sockaddr_un bound {};
        socklen_t length = sizeof (bound) - 1;
        ListenerPath own;
        if (testbed() != nullptr && ::getsockname (descriptor, reinterpret_cast<sockaddr*> (&bound), &length) == 0
            && bound.sun_family == AF_UNIX && listenerPath (own, ::getpid())
            && std::strncmp (bound.sun_path, own, std::strlen (own)) == 0)
            ::unlink (bound.sun_path);
        listeners.remove (descriptor);
    }
}

extern "C" int open (const char* path, int flags, ...)
{
    static const auto ways = lookUpChecked<OpenFunction> ("open");
    va_list arguments;
    va_start (arguments, flags);
    const int result = openWithMode (ways, path, flags, arguments);
    va_end (arguments);
    return result;
}

extern "C" int open64 (const char* path, int flags, ...)
{
    static const auto ways = lookUpChecked<OpenFunction> ("open64");
    va_list arguments;
    va_start (arguments, flags);
    const int result = openWithMode (ways, path, flags, arguments);
    va_end (arguments);
    return result;
}

// What open compiles to with the C library's checks on.
extern "C" int __open_2 (const char* path, int flags)
{
    static const auto ways = lookUpChecked<CheckedOpenFunction> ("__open_2");
    return checkedOpen (ways, path, flags);
}

extern "C" int __open64_2 (const char* path, int flags)
{
    static const auto ways = lookUpChecked<CheckedOpenFunction> ("__open64_2");
    return checkedOpen (ways, path, flags);
}

extern "C" int openat (int directory, const char* path, int flags, ...)
{
    static const auto ways = lookUpChecked<OpenatFunction> ("openat");
    va_list arguments;
    va_start (arguments, flags);
    const int result = openatWithMode (ways, directory, path, flags, arguments);
    va_end (arguments);
    return result;
}

extern "C" int openat64 (int directory, const char* path, int flags, ...)
{
    static const auto ways = lookUpChecked<OpenatFunction> ("openat64");
    va_list arguments;
    va_start (arguments, flags);
    const int result = openatWithMode (ways, directory, path, flags, arguments);
    va_end (arguments);
    return result;
}

// umockdev's preload has neither: they go to its openat, as everything naming a node must.
extern "C" int __openat_2 (int directory, const char* path, int flags)
{
    static const auto ways = lookUpChecked<OpenatFunction> ("openat");
    return openatWithFlags (ways, directory, path, flags);
}

extern "C" int __openat64_2 (int directory, const char* path, int flags)
{
    static const auto ways = lookUpChecked<OpenatFunction> ("openat64");
    return openatWithFlags (ways, directory, path, flags);
}

// Nor these: they go to its open.
extern "C" int creat (const char* path, mode_t mode)
{
    static const auto ways = lookUpChecked<OpenFunction> ("open");
    return openWithFlags (ways, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

extern "C" int creat64 (const char* path, mode_t mode)
{
    static const auto ways = lookUpChecked<OpenFunction> ("open64");
    return openWithFlags (ways, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

extern "C" FILE* fopen (const char* path, const char* mode)
{
    static const auto ways = lookUpChecked<FopenFunction> ("fopen");
    return fopenStream (ways, path, mode);
}

extern "C" FILE* fopen64 (const char* path, const char* mode)
{
    static const auto ways = lookUpChecked<FopenFunction> ("fopen64");
    return fopenStream (ways, path, mode);
}

extern "C" int close (int descriptor)
{
    forgetListener (descriptor);
    if (! nodes.contains (descriptor))
        return closes().own (descriptor);
    const NodeTableTurn turn;
    nodes.remove (descriptor);
    return closeThroughUmockdev (descriptor);
}

extern "C" int fclose (FILE* stream)
{
    const int descriptor = ::fileno (stream);
    forgetListener (descriptor);
    if (! nodes.contains (descriptor))
        return fcloses().own (stream);
    const NodeTableTurn turn;
    nodes.remove (descriptor);
    return fcloses().next (stream);
}

extern "C" ssize_t read (int descriptor, void* into, size_t size)
{
    if (! nodes.contains (descriptor))
        return reads().own (descriptor, into, size);
    const auto received = reads().next (descriptor, into, size);
    if (received > 0)
    {
        const int error = errno;
        Brevalt::Sim::Asan::checkTransfer (into, std::size_t (received), true);
        errno = error;
    }
    return received;
}

extern "C" ssize_t write (int descriptor, const void* from, size_t size)
{
    if (! nodes.contains (descriptor))
        return writes().own (descriptor, from, size);
    Brevalt::Sim::Asan::checkTransfer (from, size, false);
    return writes().next (descriptor, from, size);
}

// Every request carries at most one argument, a number or an address: passed on as an address.
extern "C" int ioctl (int descriptor, unsigned long request, ...)
{
    va_list arguments;
    va_start (arguments, request);
    void* const argument = va_arg (arguments, void*);
    va_end (arguments);
    if (! nodes.contains (descriptor))
        return ioctls().own (descriptor, request, argument);
    Brevalt::Sim::Asan::checkUsbfsRequest (request, argument);
    return ioctls().next (descriptor, request, argument);
}

extern "C" int socket (int domain, int type, int protocol)
{
    static const auto next = nextInLine<int (*) (int, int, int)> ("socket");
    if (domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT || testbed() == nullptr)
        return next (domain, type, protocol);
    const int descriptor = next (AF_UNIX, type, 0);
    if (descriptor >= 0 && ! listeners.add (descriptor))
    {
        close (descriptor);
        errno = EMFILE;
        return -1;
    }
    return descriptor;
}

extern "C" int bind (int descriptor, const sockaddr* address, socklen_t length)
{
    static const auto next = nextInLine<int (*) (int, const sockaddr*, socklen_t)> ("bind");
    if (! listeners.contains (descriptor) || testbed() == nullptr)
        return next (descriptor, address, length);
    sockaddr_un listening {};
    listening.sun_family = AF_UNIX;
    const unsigned serial = ++listenersBound;
    ListenerPath folder;
    if (! listenerPath (folder) || ! listenerPath (listening.sun_path, ::getpid(), &serial))
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Made by the bus when it starts; a process may set up its listener before that.
    ::mkdir (folder, 0755);
    // The file a listener of an ended process with this process's id left behind.
    ::unlink (listening.sun_path);
    return next (descriptor, reinterpret_cast<const sockaddr*> (&listening), sizeof (listening));
}

extern "C" ssize_t recvmsg (int descriptor, msghdr* message, int flags)
{
    static const auto next = nextInLine<ssize_t (*) (int, msghdr*, int)> ("recvmsg");
    if (! listeners.contains (descriptor))
        return next (descriptor, message, flags);
    const socklen_t room = message->msg_name != nullptr ? message->msg_namelen : 0;
    const auto received = next (descriptor, message, flags);
    if (received <= 0)
        return received;
    // What udev's monitor checks: a message from udev's netlink group, sent by root.
    if (room >= sizeof (sockaddr_nl))
    {
        sockaddr_nl sender {};
        sender.nl_family = AF_NETLINK;
        sender.nl_groups = 2;
        std::memcpy (message->msg_name, &sender, sizeof (sender));
        message->msg_namelen = sizeof (sender);
    }
    for (auto* header = CMSG_FIRSTHDR (message); header != nullptr; header = CMSG_NXTHDR (message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS)
        {
            const uid_t root = 0;
            std::memcpy (CMSG_DATA (header) + offsetof (ucred, uid), &root, sizeof (root));
        }
    return received;
}
