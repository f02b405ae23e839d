#include "tests/sim/UeventSends.h"

#include "tests/sim/NextInLine.h"

#include <glob.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Brevalt::Sim
{
    namespace
    {
        // The change being announced on this thread: what its sends are taken over for.
        struct Announcement
        {
            const std::string& relayPath;
            std::string listenerPattern;   // as umockdev lists its listeners
        };
        thread_local Announcement* announcing = nullptr;

        [[noreturn]] void fail (const char* what, const char* path, int error)
        {
            std::fprintf (stderr, "simulated USB bus: %s %s: %s\n", what, path, std::strerror (error));
            std::abort();
        }

        using GlobFunction = int (*) (const char*, int, int (*) (const char*, int), glob64_t*);
        using GlobfreeFunction = void (*) (glob64_t*);
        using SendmsgFunction = ssize_t (*) (int, const msghdr*, int);

        // Looked up at the first call, which may come before this library's start-up code has run.
        int nextGlob (const char* pattern, int flags, int (*onError) (const char*, int), glob64_t* found)
        {
            static const auto next = nextInLine<GlobFunction> ("glob64");
            return next (pattern, flags, onError, found);
        }

        void nextGlobfree (glob64_t* found)
        {
            static const auto next = nextInLine<GlobfreeFunction> ("globfree64");
            next (found);
        }

        ssize_t nextSendmsg (int socket, const msghdr* message, int flags)
        {
            static const auto next = nextInLine<SendmsgFunction> ("sendmsg");
            return next (socket, message, flags);
        }

        // How umockdev's testbed finds the listeners in its root folder.
        bool isListenerPattern (const char* pattern)
        {
            static constexpr char suffix[] = "/event[0-9]*";
            const auto length = std::strlen (pattern), suffixLength = sizeof (suffix) - 1;
            return length > suffixLength && std::strcmp (pattern + length - suffixLength, suffix) == 0;
        }

        sockaddr_un addressOf (const std::string& path)
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            if (path.size() >= sizeof (address.sun_path))
                throw std::runtime_error ("simulated USB bus: socket path too long: " + path);
            std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
            return address;
        }

        bool isConnectedTo (int socket, const std::string& path)
        {
            sockaddr_un peer {};
            socklen_t length = sizeof (peer);
            return ::getpeername (socket, reinterpret_cast<sockaddr*> (&peer), &length) == 0
                && peer.sun_family == AF_UNIX && path == peer.sun_path;
        }

        // A listener whose queue is full reads it, or goes; either lets the send go on. One that
        // never reads keeps the change waiting: it says so now and then, so that a test held up by
        // it tells what holds it.
        void waitUntilTheListenerReads (int socket, const char* path)
        {
            pollfd writable { socket, POLLOUT, 0 };
            constexpr int reportEveryMs = 10000;
            while (::poll (&writable, 1, reportEveryMs) == 0)
                std::fprintf (stderr, "simulated USB bus: the uevent listener %s has read nothing for %d s\n",
                              path, reportEveryMs / 1000);
        }

        void deliverTo (const char* path, const msghdr& message)
        {
            const int socket = ::socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (socket < 0)
                fail ("no socket to send a uevent to", path, errno);
            const auto address = addressOf (path);
            if (::connect (socket, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
            {
                const int error = errno;
                ::close (socket);
                // Closed (its file stays behind), or not bound yet: not listening.
                if (error == ECONNREFUSED || error == ENOENT)
                    return;
                fail ("no connection to the uevent listener", path, error);
            }
            msghdr toListener = message;
            toListener.msg_name = nullptr;
            toListener.msg_namelen = 0;
            for (;;)
            {
                if (nextSendmsg (socket, &toListener, MSG_NOSIGNAL) >= 0)
                    break;
                const int error = errno;
                if (error == ECONNREFUSED)
                    break;   // closed since the connect
                if (error == EAGAIN || error == EWOULDBLOCK)
                    waitUntilTheListenerReads (socket, path);
                else if (error != EINTR)
                    fail ("uevent not sent to", path, error);
            }
            ::close (socket);
        }

        void deliver (const Announcement& announcement, const msghdr& message)
        {
            glob64_t listeners {};
            const int found = nextGlob (announcement.listenerPattern.c_str(), GLOB_NOSORT, nullptr, &listeners);
            if (found == 0)
                for (std::size_t i = 0; i < listeners.gl_pathc; ++i)
                    deliverTo (listeners.gl_pathv[i], message);
            else if (found != GLOB_NOMATCH)
                fail ("uevent listeners not listed in", announcement.listenerPattern.c_str(), errno);
            nextGlobfree (&listeners);
        }

        ssize_t lengthOf (const msghdr& message)
        {
            ssize_t length = 0;
            for (std::size_t i = 0; i < message.msg_iovlen; ++i)
                length += (ssize_t) message.msg_iov[i].iov_len;
            return length;
        }
    }

    UeventDelivery::UeventDelivery (const std::string& testbedRoot) : relayPath (testbedRoot + "/uevent-relay")
    {
        // umockdev lists the relay in place of its listeners by its path, as a pattern.
        if (relayPath.find_first_of ("*?[\\") != std::string::npos)
            throw std::runtime_error ("simulated USB bus: the testbed's path holds pattern characters: " + relayPath);
        const auto address = addressOf (relayPath);
        relay = ::socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (relay < 0 || ::bind (relay, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
            throw std::runtime_error ("simulated USB bus: no uevent relay at " + relayPath + ": " + std::strerror (errno));
    }

    UeventDelivery::~UeventDelivery()
    {
        ::close (relay);
        ::unlink (relayPath.c_str());
    }

    void UeventDelivery::announce (const std::function<void()>& change)
    {
        Announcement announcement { relayPath, {} };
        struct Scope
        {
            explicit Scope (Announcement& a) { announcing = &a; }
            ~Scope() { announcing = nullptr; }
        } scope (announcement);
        change();
    }
}

using namespace Brevalt::Sim;

// umockdev lists its listeners: while a change is announced, the relay is the one listener.
extern "C" int glob64 (const char* pattern, int flags, int (*onError) (const char*, int), glob64_t* found)
{
    if (announcing == nullptr || pattern == nullptr || ! isListenerPattern (pattern))
        return nextGlob (pattern, flags, onError, found);
    announcing->listenerPattern = pattern;
    return nextGlob (announcing->relayPath.c_str(), flags, onError, found);
}

// umockdev sends the uevent to the relay: it goes to the listeners instead.
extern "C" ssize_t sendmsg (int socket, const msghdr* message, int flags)
{
    if (announcing == nullptr || message == nullptr || ! isConnectedTo (socket, announcing->relayPath))
        return nextSendmsg (socket, message, flags);
    deliver (*announcing, *message);
    return lengthOf (*message);
}
