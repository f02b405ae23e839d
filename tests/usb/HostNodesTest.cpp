// On a host whose /dev/bus/usb/001 holds nodes at the numbers the simulated bus hands out (and whose
// /dev/snd holds a sequencer), no open reaches them, whatever call makes it and however it spells
// the path: a node the bus has opens as the testbed's, any other answers ENOENT, also while a device
// comes and goes; libusb sees the bus's devices alone. scripts/with-host-usb-nodes.sh stands regular
// files in for the host's nodes (each begins "host node"); without them this exits 77 (skipped).
#include "tests/usb/UsbTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>

extern "C" int __open_2 (const char*, int);
extern "C" int __open64_2 (const char*, int);
extern "C" int __openat_2 (int, const char*, int);
extern "C" int __openat64_2 (int, const char*, int);

namespace Brevalt::UsbTests
{
    namespace
    {
        // The host's file at a path, reached past every preloaded library: its (device, inode), or
        // nothing when there is none.
        std::optional<std::pair<dev_t, ino_t>> hostFile (const std::string& path)
        {
            struct stat status {};
            if (::syscall (SYS_newfstatat, AT_FDCWD, path.c_str(), &status, 0) != 0)
                return std::nullopt;
            return std::make_pair (status.st_dev, status.st_ino);
        }

        bool isHostStandIn (const std::string& path)
        {
            char start[10] = {};
            const int file = int (::syscall (SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
            if (file < 0)
                return false;
            const auto got = ::syscall (SYS_read, file, start, sizeof (start) - 1);
            ::syscall (SYS_close, file);
            return got == 9 && std::strcmp (start, "host node") == 0;
        }

        std::string standIn (int number)
        {
            char path[32];
            std::snprintf (path, sizeof (path), "/dev/bus/usb/001/%03d", number);
            return path;
        }

        // The host's /dev, opened past every preload: what a relative open starts from.
        class HostDevFolder
        {
        public:
            HostDevFolder() : descriptor (int (::syscall (SYS_openat, AT_FDCWD, "/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {}
            ~HostDevFolder() { ::syscall (SYS_close, descriptor); }
            const int descriptor;
        };

        // An open by one call: the descriptor (a duplicate for a stream, which is closed), or -1 and errno.
        struct Call
        {
            const char* name;
            std::function<int (const std::string& path)> open;
        };

        int streamDescriptor (FILE* stream)
        {
            if (stream == nullptr)
                return -1;
            const int copy = ::dup (::fileno (stream));
            std::fclose (stream);
            return copy;
        }

        // The path from the host's /dev: without its leading "/dev/" (and any further '/').
        std::string withinDev (const std::string& path)
        {
            return path.rfind ("/dev/", 0) == 0 ? path.substr (path.find_first_not_of ('/', 5)) : path;
        }

        std::vector<Call> everyCall()
        {
            static HostDevFolder dev;
            return {
                { "open", [] (const std::string& p) { return ::open (p.c_str(), O_RDWR | O_CLOEXEC); } },
                { "open64", [] (const std::string& p) { return ::open64 (p.c_str(), O_RDWR | O_CLOEXEC); } },
                { "__open_2", [] (const std::string& p) { return __open_2 (p.c_str(), O_RDWR | O_CLOEXEC); } },
                { "__open64_2", [] (const std::string& p) { return __open64_2 (p.c_str(), O_RDWR | O_CLOEXEC); } },
                { "openat", [] (const std::string& p) { return ::openat (AT_FDCWD, p.c_str(), O_RDWR | O_CLOEXEC); } },
                { "openat64", [] (const std::string& p) { return ::openat64 (AT_FDCWD, p.c_str(), O_RDWR | O_CLOEXEC); } },
                { "__openat_2", [] (const std::string& p) { return __openat_2 (AT_FDCWD, p.c_str(), O_RDWR | O_CLOEXEC); } },
                { "__openat64_2", [] (const std::string& p) { return __openat64_2 (AT_FDCWD, p.c_str(), O_RDWR | O_CLOEXEC); } },
                { "openat from the host's /dev",
                  [] (const std::string& p) { return ::openat (dev.descriptor, withinDev (p).c_str(), O_RDWR | O_CLOEXEC); } },
                { "open from the host's /dev as working folder",
                  [] (const std::string& p) {
                      const int back = ::open (".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                      ::syscall (SYS_fchdir, dev.descriptor);
                      const int opened = ::open (withinDev (p).c_str(), O_RDWR | O_CLOEXEC);
                      const int error = errno;
                      ::syscall (SYS_fchdir, back);
                      ::close (back);
                      errno = error;
                      return opened;
                  } },
                { "fopen", [] (const std::string& p) { return streamDescriptor (std::fopen (p.c_str(), "r+e")); } },
                { "fopen64", [] (const std::string& p) { return streamDescriptor (::fopen64 (p.c_str(), "r+e")); } },
            };
        }

        // Spellings of a path under /dev/bus/usb that the kernel takes for it.
        std::vector<std::string> spellings (const std::string& path)
        {
            const auto after = [&] (const char* folder) { return path.substr (std::strlen (folder)); };
            return { path, "/dev/" + after ("/dev"), "/dev/bus/usb/." + after ("/dev/bus/usb"),
                     "/dev/bus/../bus/usb" + after ("/dev/bus/usb"), "/dev/bus/usb/001/../001" + after ("/dev/bus/usb/001") };
        }

        // True when the descriptor is one of the host's stand-ins.
        bool isHostsOwn (int descriptor)
        {
            struct stat status {};
            if (::syscall (SYS_fstat, descriptor, &status) != 0)
                return false;
            for (int number = 1; number <= 127; ++number)
                if (hostFile (standIn (number)) == std::make_pair (status.st_dev, status.st_ino))
                    return true;
            return false;
        }
    }

    class HostNodesTest : public SimulatedUsbTest
    {
    };

    // Nodes the bus does not have, by every call and spelling: ENOENT, and the host's file untouched.
    TEST_F (HostNodesTest, NodesTheBusDoesNotHaveAnswerNoSuchFileThroughEveryCall)
    {
        plugInBootloader (1);
        auto& leaving = plugInBootloader (2);
        const auto gonePath = bus->nodePath (leaving);
        leaving.unplug();
        ASSERT_TRUE (eventually ([&] { return ! bus->isPresent (leaving); }));

        const struct
        {
            const char* what;
            std::string path;
        } cases[] = {
            { "the node of a device that has gone", gonePath },
            { "a number the bus has not handed out", standIn (120) },
            { "udev's link to that number", "/dev/char/189:119" },
            { "the sequencer", "/dev/snd/seq" },
            { "a sound card", "/dev/snd/controlC0" },
        };
        for (const auto& missing : cases)
        {
            SCOPED_TRACE (missing.what);
            ASSERT_TRUE (isHostStandIn (missing.path)) << missing.path;
            const auto paths = missing.path.rfind ("/dev/bus/usb/", 0) == 0 ? spellings (missing.path)
                                                                            : std::vector<std::string> { missing.path };
            for (const auto& path : paths)
                for (const auto& call : everyCall())
                {
                    errno = 0;
                    const int opened = call.open (path);
                    const int error = errno;
                    EXPECT_TRUE (opened == -1 && error == ENOENT)
                        << call.name << " " << path << ": "
                        << (opened < 0 ? std::strerror (error) : isHostsOwn (opened) ? "opened the host's" : "opened");
                    if (opened >= 0)
                        ::close (opened);
                }
            EXPECT_TRUE (isHostStandIn (missing.path));
        }
    }

    // The node of a device on the bus, by every call and spelling: the testbed's, never the host's.
    TEST_F (HostNodesTest, TheBusNodesOpenAsTheTestbedsThroughEveryCall)
    {
        auto& device = plugInBootloader (1);
        const auto node = bus->nodePath (device);
        ASSERT_TRUE (isHostStandIn (node)) << node;
        for (const auto& path : spellings (node))
            for (const auto& call : everyCall())
            {
                const int opened = call.open (path);
                EXPECT_GE (opened, 0) << call.name << " " << path << ": " << std::strerror (errno);
                if (opened < 0)
                    continue;
                EXPECT_FALSE (isHostsOwn (opened)) << call.name << " " << path;
                ::close (opened);
            }
    }

    // libusb lists the bus's devices alone (its root hub and the device), and opens the device;
    // a listing of the folder shows the bus's nodes alone.
    TEST_F (HostNodesTest, LibusbSeesAndOpensTheBusDevicesAlone)
    {
        auto& device = plugInBootloader (1);
        const auto layout = device.usbLayout (DeviceMode::bootloader);
        const auto node = bus->nodePath (device);

        libusb_context* context = nullptr;
        ASSERT_EQ (libusb_init (&context), 0);
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list (context, &list);
        std::set<int> addresses;
        int opened = 0;
        for (ssize_t i = 0; i < count; ++i)
        {
            addresses.insert (libusb_get_device_address (list[i]));
            libusb_device_descriptor descriptor {};
            libusb_device_handle* handle = nullptr;
            if (libusb_get_device_descriptor (list[i], &descriptor) == 0 && descriptor.idVendor == layout.vendorId
                && descriptor.idProduct == layout.productId && libusb_open (list[i], &handle) == 0)
            {
                ++opened;
                libusb_close (handle);
            }
        }
        libusb_free_device_list (list, 1);
        libusb_exit (context);

        const int number = std::stoi (node.substr (node.rfind ('/') + 1));
        EXPECT_EQ (addresses, (std::set<int> { 1, number }));
        EXPECT_EQ (opened, 1);

        std::set<std::string> listed;
        if (auto* folder = ::opendir ("/dev/bus/usb/001"))
        {
            while (const auto* entry = ::readdir (folder))
                if (entry->d_name[0] != '.')
                    listed.insert (entry->d_name);
            ::closedir (folder);
        }
        EXPECT_EQ (listed, (std::set<std::string> { "001", node.substr (node.rfind ('/') + 1) }));
    }

    // Opens of every number while a device comes and goes (its node is taken away and put back
    // between an opener's look and its open): each opens the testbed's node or answers ENOENT.
    TEST_F (HostNodesTest, OpensBesideADeviceComingAndGoingNeverReachTheHost)
    {
        auto& churning = plugInBootloader (1);
        std::atomic<bool> churned { false };
        std::atomic<int> hostOpens { 0 }, nodeOpens { 0 }, otherFailures { 0 };
        std::thread opener ([&] {
            while (! churned)
                for (int number = 2; number <= 127; ++number)
                {
                    const int opened = ::open (standIn (number).c_str(), O_RDWR | O_CLOEXEC);
                    if (opened >= 0)
                    {
                        ++(isHostsOwn (opened) ? hostOpens : nodeOpens);
                        ::close (opened);
                    }
                    else if (errno != ENOENT)
                        ++otherFailures;
                }
        });
        int rounds = 0;
        for (; rounds < 60; ++rounds)
        {
            const bool arriving = churning.mode() == DeviceMode::absent;
            if (arriving)
                churning.plugIn (DeviceMode::bootloader);
            else
                churning.unplug();
            if (! eventually ([&] { return bus->isPresent (churning) == arriving; }))
                break;
        }
        churned = true;
        opener.join();
        EXPECT_EQ (rounds, 60);
        EXPECT_EQ (hostOpens, 0);
        EXPECT_EQ (otherFailures, 0);
        EXPECT_GT (nodeOpens, 0);
    }
}

int main (int argc, char** argv)
{
    if (! Brevalt::UsbTests::isHostStandIn ("/dev/bus/usb/001/001"))
    {
        std::printf ("usb_host_node_tests: skipped: the host's /dev/bus/usb/001/001 is no stand-in; "
                     "run it under scripts/with-host-usb-nodes.sh (as root)\n");
        return 77;
    }
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
