#pragma once
// The function a name stands for after this library: the C library's own (or the sanitizer's in
// front of it), for the functions this library answers in place of it (see UeventSends.h and
// RefusedNodeOpens.cpp).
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
}
