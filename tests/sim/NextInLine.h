#pragma once
// The function a name stands for after this library (umockdev's preload, a sanitizer's, or the C
// library's own), or the C library's own past all of them: for the functions this library answers
// in place of them (see UeventSends.h and TrackedDescriptors.cpp).
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Brevalt::Sim
{
    template <typename Function>
    Function nextInLine (const char* name)
    {
        auto* function = reinterpret_cast<Function> (::dlsym (RTLD_NEXT, name));
        if (function == nullptr)
        {
            std::fprintf (stderr, "simulator library: no %s after it\n", name);
            std::abort();
        }
        return function;
    }

    // The C library's own function, past every preloaded library (umockdev's among them).
    template <typename Function>
    Function cLibrarys (const char* name)
    {
        static void* const library = ::dlopen ("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        auto* function = library != nullptr ? reinterpret_cast<Function> (::dlsym (library, name)) : nullptr;
        if (function == nullptr)
        {
            std::fprintf (stderr, "simulator library: no %s in the C library\n", name);
            std::abort();
        }
        return function;
    }
}
