// The I/O calls that umockdev's preload answers itself, only to record them for its scripts (which
// the simulation does not use), through its own handle to the C library: past AddressSanitizer's
// checks of them. Here they go to the runtime's checking version when it is in the process (see
// AsanChecks.h), and on to umockdev's preload otherwise, as before. (recvmsg, which umockdev's
// preload also answers for uevent listeners, is answered in TrackedDescriptors.cpp.)
#include "tests/sim/AsanChecks.h"
#include "tests/sim/NextInLine.h"

#include <sys/socket.h>

namespace
{
    template <typename Function>
    Function checkedOrNext (const char* name)
    {
        auto* const checked = reinterpret_cast<Function> (Brevalt::Sim::Asan::interceptor (name));
        return checked != nullptr ? checked : Brevalt::Sim::nextInLine<Function> (name);
    }

    using FreadFunction = size_t (*) (void*, size_t, size_t, FILE*);
    using FwriteFunction = size_t (*) (const void*, size_t, size_t, FILE*);
    using FgetsFunction = char* (*) (char*, int, FILE*);
    using RecvFunction = ssize_t (*) (int, void*, size_t, int);
    using SendFunction = ssize_t (*) (int, const void*, size_t, int);

    // Looked up at the first call, or at start-up at the latest.
    FreadFunction freads() { static const auto way = checkedOrNext<FreadFunction> ("fread"); return way; }
    FwriteFunction fwrites() { static const auto way = checkedOrNext<FwriteFunction> ("fwrite"); return way; }
    FgetsFunction fgetses() { static const auto way = checkedOrNext<FgetsFunction> ("fgets"); return way; }
    RecvFunction recvs() { static const auto way = checkedOrNext<RecvFunction> ("recv"); return way; }
    SendFunction sends() { static const auto way = checkedOrNext<SendFunction> ("send"); return way; }

    [[gnu::constructor]] void lookUpStreams()
    {
        freads(), fwrites(), fgetses(), recvs(), sends();
    }
}

extern "C" size_t fread (void* into, size_t size, size_t count, FILE* stream)
{
    return freads() (into, size, count, stream);
}

extern "C" size_t fwrite (const void* from, size_t size, size_t count, FILE* stream)
{
    return fwrites() (from, size, count, stream);
}

extern "C" char* fgets (char* into, int size, FILE* stream)
{
    return fgetses() (into, size, stream);
}

extern "C" ssize_t recv (int socket, void* into, size_t size, int flags)
{
    return recvs() (socket, into, size, flags);
}

extern "C" ssize_t send (int socket, const void* from, size_t size, int flags)
{
    return sends() (socket, from, size, flags);
}
