// Devices come and go on the simulated bus at random moments while the listeners of their uevents
// come and go beside them (udev monitors' sockets opened and closed, programs that set up and end
// libusb contexts killed) or fall behind in their reading, or stop reading. No listener, whatever
// it does and whenever, may end the process or hold up the bus, and one that stays hears every
// uevent, in order.
#include "tests/usb/UsbTestSupport.h"

#include <libusb.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>

namespace Brevalt::UsbTests
{
    namespace
    {
        struct Uevent
        {
            std::string action, devpath;
            unsigned long long seqnum = 0;
        };

        // How many datagrams the kernel queues for a listener that has not read them
        // (net.unix.max_dgram_qlen): a listener is overfull past that. 0 when it cannot be read.
        int kernelQueueLength()
        {
            std::ifstream setting ("/proc/sys/net/unix/max_dgram_qlen");
            int length = 0;
            setting >> length;
            return length;
        }

        // A uevent listener as a udev monitor opens one: a netlink socket bound to udev's group,
        // which umockdev's preload puts into the testbed. Non-blocking.
        class UeventSocket
        {
        public:
            UeventSocket() : fd (::socket (AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT))
            {
                sockaddr_nl address {};
                address.nl_family = AF_NETLINK;
                address.nl_groups = 2;   // udev's
                bound = fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
            }

            ~UeventSocket()
            {
                if (fd >= 0)
                    ::close (fd);
            }

            UeventSocket (const UeventSocket&) = delete;
            UeventSocket& operator= (const UeventSocket&) = delete;

            bool waitForInput (int timeoutMs) const
            {
                pollfd readable { fd, POLLIN, 0 };
                return ::poll (&readable, 1, timeoutMs) > 0;
            }

            // The next uevent queued, as udev's monitor sends it: "libudev", a header, then the
            // properties as NUL-terminated KEY=value texts. None when nothing is queued.
            std::optional<Uevent> read() const
            {
                char buffer[8192];
                const auto received = ::recv (fd, buffer, sizeof (buffer), 0);
                if (received <= 0)
                    return std::nullopt;
                Uevent uevent;
                std::uint32_t offset = 0, length = 0;
                if (received < 24 || std::memcmp (buffer, "libudev", 8) != 0)
                    return uevent;   // not udev's: counted as heard, with nothing in it
                std::memcpy (&offset, buffer + 16, 4);
                std::memcpy (&length, buffer + 20, 4);
                for (auto at = std::size_t (offset); at < std::size_t (offset) + length && at < std::size_t (received);)
                {
                    const std::string property (buffer + at);
                    at += property.size() + 1;
                    const auto equals = property.find ('=');
                    const auto key = property.substr (0, equals), value = property.substr (equals + 1);
                    if (key == "ACTION")
                        uevent.action = value;
                    else if (key == "DEVPATH")
                        uevent.devpath = value;
                    else if (key == "SEQNUM")
                        uevent.seqnum = std::stoull (value);
                }
                return uevent;
            }

            int descriptor() const { return fd; }

            bool bound = false;

        private:
            const int fd;
        };

        // A listener that stays for the whole test and keeps what it hears, on a thread of its own.
        // One that falls behind stops reading every so often until the devices have asked for so
        // many changes that more uevents were sent than the kernel queues for it (each of the
        // three devices has one change at a time under way), or until a while has passed.
        class StayingListener
        {
        public:
            // `changes` counts the changes the devices have been asked for.
            StayingListener (bool fallsBehind, const std::atomic<int>& changes)
                : reader ([this, fallsBehind, &changes, overfull = kernelQueueLength() + 6] {
                      constexpr int pauseEvery = 200;
                      std::size_t heardBeforePause = pauseEvery;
                      while (! stopping)
                      {
                          if (fallsBehind && heardSoFar().size() >= heardBeforePause)
                          {
                              const int pausedAt = changes;
                              eventually ([&] { return stopping || changes >= pausedAt + overfull; }, std::chrono::seconds (1));
                              heardBeforePause += pauseEvery;
                          }
                          if (! socket.waitForInput (50))
                              continue;
                          while (auto uevent = socket.read())
                          {
                              std::lock_guard<std::mutex> guard (lock);
                              heard.push_back (*uevent);
                          }
                      }
                  })
            {
            }

            ~StayingListener()
            {
                stopping = true;
                reader.join();
            }

            std::vector<Uevent> heardSoFar() const
            {
                std::lock_guard<std::mutex> guard (lock);
                return heard;
            }

            bool hasHeard (const std::string& action, const std::string& devpath) const
            {
                const auto all = heardSoFar();
                return std::any_of (all.begin(), all.end(), [&] (const Uevent& u) { return u.action == action && u.devpath == devpath; });
            }

            UeventSocket socket;

        private:
            mutable std::mutex lock;
            std::vector<Uevent> heard;
            std::atomic<bool> stopping { false };
            std::thread reader;
        };

        // A program that listens in this process's testbed (ListeningProcess.cpp): through libusb
        // contexts, or, given a descriptor number, as udev's monitor does on a socket with that
        // number, telling what it hears. It listens from once this has been made until it is
        // killed when this ends.
        class ListeningProcess
        {
        public:
            explicit ListeningProcess (std::optional<int> descriptor = std::nullopt)
            {
                int output[2];
                if (::pipe2 (output, O_CLOEXEC) != 0)
                {
                    ADD_FAILURE() << "no pipe for the listening program";
                    return;
                }
                posix_spawn_file_actions_t files;
                posix_spawn_file_actions_init (&files);
                posix_spawn_file_actions_adddup2 (&files, output[1], STDOUT_FILENO);
                auto parent = std::to_string (::getpid());
                auto number = descriptor ? std::to_string (*descriptor) : std::string();
                char* arguments[] = { const_cast<char*> (BREVALT_LISTENING_PROCESS), parent.data(),
                                      descriptor ? number.data() : nullptr, nullptr };
                if (::posix_spawn (&pid, arguments[0], &files, nullptr, arguments, environ) != 0)
                    pid = 0;
                posix_spawn_file_actions_destroy (&files);
                ::close (output[1]);
                said = output[0];
                // Its first line says it listens; an end of file, that it ended instead.
                EXPECT_TRUE (pid != 0 && waitForLine ("listening", 30000)) << "the listening program did not start listening";
            }

            ~ListeningProcess()
            {
                ::close (said);
                if (pid == 0)
                    return;
                ::kill (pid, SIGKILL);
                int status = 0;
                ::waitpid (pid, &status, 0);
                EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL)
                    << "the listening program ended by itself with status " << status;
            }

            ListeningProcess (const ListeningProcess&) = delete;
            ListeningProcess& operator= (const ListeningProcess&) = delete;

            // Whether it says this line within the time, among those it says until then.
            bool waitForLine (const std::string& line, int timeoutMs)
            {
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
                for (;;)
                {
                    for (auto newline = text.find ('\n'); newline != std::string::npos; newline = text.find ('\n'))
                    {
                        const auto spoken = text.substr (0, newline);
                        text.erase (0, newline + 1);
                        if (spoken == line)
                            return true;
                    }
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()).count();
                    pollfd readable { said, POLLIN, 0 };
                    char more[512];
                    if (left <= 0 || ::poll (&readable, 1, int (left)) != 1)
                        return false;
                    const auto length = ::read (said, more, sizeof (more));
                    if (length <= 0)
                        return false;
                    text.append (more, std::size_t (length));
                }
            }

        private:
            pid_t pid = 0;
            int said = -1;
            std::string text;
        };

        // Runs on its own thread until told to stop, counting its rounds.
        class Repeating
        {
        public:
            explicit Repeating (std::function<void()> round)
                : thread ([this, round = std::move (round)] {
                      while (! stopping)
                      {
                          round();
                          ++rounds;
                      }
                  })
            {
            }

            ~Repeating() { stop(); }

            void stop()
            {
                stopping = true;
                if (thread.joinable())
                    thread.join();
            }

            std::atomic<int> rounds { 0 };

        private:
            std::atomic<bool> stopping { false };
            std::thread thread;
        };
    }

    class UeventDeliveryTest : public SimulatedUsbTest
    {
    protected:
        // Three devices leave and arrive at random moments, each on a thread of its own, while the
        // listeners come and go (when asked) and one listener stays throughout. A fourth device
        // arrives last: once the staying listener has heard that, it has heard everything before.
        void churnDevices (bool listenersComeAndGo, bool stayingListenerFallsBehind)
        {
            constexpr int deviceCount = 3, changesPerDevice = 300;
            std::vector<SimulatedDevice*> churned;
            for (int i = 0; i < deviceCount; ++i)
                churned.push_back (&plugInBootloader());

            ASSERT_GT (kernelQueueLength(), 0) << "net.unix.max_dgram_qlen not read";
            std::atomic<int> changes { 0 };
            StayingListener staying (stayingListenerFallsBehind, changes);
            ASSERT_TRUE (staying.socket.bound) << std::strerror (errno);

            // In this process, udev monitors' sockets come and go; and programs that listen through
            // libusb start, and are killed at random moments.
            std::vector<std::unique_ptr<Repeating>> comingAndGoing;
            if (listenersComeAndGo)
            {
                comingAndGoing.push_back (std::make_unique<Repeating> ([random = std::minstd_rand (1)] () mutable {
                    const UeventSocket monitor;
                    std::this_thread::sleep_for (std::chrono::microseconds (random() % 300));
                }));
                comingAndGoing.push_back (std::make_unique<Repeating> ([random = std::minstd_rand (2)] () mutable {
                    const ListeningProcess program;
                    std::this_thread::sleep_for (std::chrono::milliseconds (random() % 40));
                }));
            }

            std::vector<std::thread> churning;
            for (int i = 0; i < deviceCount; ++i)
                churning.emplace_back ([this, &changes, device = churned[std::size_t (i)], seed = i] {
                    std::mt19937 random ((unsigned) seed);
                    for (int change = 0; change < changesPerDevice; ++change)
                    {
                        const bool arriving = device->mode() == DeviceMode::absent;
                        if (arriving)
                            device->plugIn (DeviceMode::bootloader);
                        else
                            device->unplug();
                        ++changes;
                        // Each change reaches the bus, at a random moment for the listeners.
                        if (! eventually ([&] { return bus->isPresent (*device) == arriving; }))
                        {
                            ADD_FAILURE() << "a change never reached the bus";
                            return;
                        }
                        std::this_thread::sleep_for (std::chrono::microseconds (random() % 1000));
                    }
                });
            for (auto& thread : churning)
                thread.join();
            for (auto& listeners : comingAndGoing)
            {
                listeners->stop();
                EXPECT_GT (listeners->rounds, 1) << "listeners hardly came and went while the devices did";
            }

            // The last device arrives after every other change.
            for (auto* device : churned)
                ASSERT_TRUE (eventually ([&] { return bus->isPresent (*device) == (device->mode() != DeviceMode::absent); }));
            auto& last = plugInBootloader();
            ASSERT_TRUE (eventually ([&] { return staying.hasHeard ("add", bus->devicePath (last)); }))
                << "the staying listener never heard the last device arrive";
            const auto heard = staying.heardSoFar();

            // Every uevent the bus sent since the listener began, in order: consecutive sequence
            // numbers, and at each device's place arrivals and departures taking turns.
            EXPECT_EQ (heard.size(), std::size_t (deviceCount * changesPerDevice + 1))
                << "not one uevent for each change and the last arrival";
            std::map<std::string, std::string> lastActionAt;
            for (std::size_t i = 0; i < heard.size(); ++i)
            {
                if (i > 0)
                    ASSERT_EQ (heard[i].seqnum, heard[i - 1].seqnum + 1)
                        << "uevent " << i << " of " << heard.size() << " (" << heard[i].action << " " << heard[i].devpath
                        << ") does not follow the one before it";
                auto& lastAction = lastActionAt[heard[i].devpath];
                ASSERT_NE (heard[i].action, lastAction) << "twice " << heard[i].action << " at " << heard[i].devpath;
                lastAction = heard[i].action;
            }
            EXPECT_EQ (heard.back().devpath, bus->devicePath (last)) << "something was heard after the last arrival";
            // And what it heard last of each device is where the device is now.
            for (auto* device : churned)
                EXPECT_EQ (lastActionAt[bus->devicePath (*device)], device->mode() != DeviceMode::absent ? "add" : "remove");
        }
    };

    TEST_F (UeventDeliveryTest, ListenersThatComeAndGoWhileDevicesDoNeverEndTheProcess)
    {
        churnDevices (true, false);
    }

    TEST_F (UeventDeliveryTest, AListenerThatFallsBehindHearsEveryUeventInOrder)
    {
        churnDevices (false, true);
    }

    // A listener that stops reading holds up nothing: while it reads nothing, a device comes and
    // goes many times over (far more uevents than the kernel queues for a listener), and each change
    // reaches the bus. Once it reads again, it hears every one of them, in order.
    TEST_F (UeventDeliveryTest, AListenerThatStopsReadingHoldsUpNothingAndLaterHearsEveryUeventInOrder)
    {
        const int queueLength = kernelQueueLength();
        ASSERT_GT (queueLength, 0) << "net.unix.max_dgram_qlen not read";
        const int changes = 10 * (queueLength + 1);
        auto& device = plugInBootloader();
        const auto devicePath = bus->devicePath (device);
        const UeventSocket stopped;
        ASSERT_TRUE (stopped.bound) << std::strerror (errno);

        std::atomic<int> made { 0 };
        std::atomic<bool> changeLost { false };
        std::thread changing ([&] {
            for (int change = 0; change < changes; ++change)
            {
                const bool arriving = device.mode() == DeviceMode::absent;
                if (arriving)
                    device.plugIn (DeviceMode::bootloader);
                else
                    device.unplug();
                if (! eventually ([&] { return bus->isPresent (device) == arriving; }, std::chrono::seconds (60)))
                {
                    changeLost = true;
                    return;
                }
                ++made;
            }
        });
        const bool allMade = eventually ([&] { return made == changes || changeLost; }, std::chrono::seconds (60)) && ! changeLost;
        EXPECT_TRUE (allMade) << "the bus is held up by a listener that reads nothing: " << made << " of " << changes
                              << " changes reached it in 60 s";
        // A bus held up goes on once the listener reads: so that the test ends either way.
        std::vector<Uevent> heard;
        const auto readAll = [&] {
            while (auto uevent = stopped.read())
                heard.push_back (*uevent);
        };
        if (! allMade)
            while (made + 1 < changes && ! changeLost)
                if (stopped.waitForInput (100))
                    readAll();
        changing.join();
        ASSERT_FALSE (changeLost) << "a change never reached the bus";
        if (! allMade)
            return;

        EXPECT_TRUE (eventually ([&] {
            if (stopped.waitForInput (100))
                readAll();
            return heard.size() >= std::size_t (changes);
        })) << "heard " << heard.size() << " of " << changes << " uevents";
        readAll();
        ASSERT_EQ (heard.size(), std::size_t (changes)) << "not one uevent for each change";
        for (std::size_t i = 0; i < heard.size(); ++i)
        {
            EXPECT_EQ (heard[i].action, i % 2 == 0 ? "remove" : "add") << "uevent " << i;
            EXPECT_EQ (heard[i].devpath, devicePath) << "uevent " << i;
            if (i > 0)
                ASSERT_EQ (heard[i].seqnum, heard[i - 1].seqnum + 1) << "uevent " << i << " does not follow the one before it";
        }
    }

    // A listener in another program sharing the testbed, with the descriptor number of one here,
    // takes nothing from it: each hears the device arrive.
    TEST_F (UeventDeliveryTest, ListenersOfTwoProgramsWithOneDescriptorNumberEachHearEveryUevent)
    {
        const UeventSocket here;
        ASSERT_TRUE (here.bound) << std::strerror (errno);
        ListeningProcess there (here.descriptor());

        auto& device = plugInBootloader();
        const auto arrival = "add " + bus->devicePath (device);
        EXPECT_TRUE (there.waitForLine (arrival, 30000)) << "the other program did not hear the device arrive";
        std::vector<Uevent> heard;
        EXPECT_TRUE (eventually ([&] {
            while (auto uevent = here.read())
                heard.push_back (*uevent);
            return std::any_of (heard.begin(), heard.end(), [&] (const Uevent& u) { return "add " + u.devpath == arrival; });
        })) << "the listener here did not hear the device arrive";
    }
}
