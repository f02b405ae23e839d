#pragma once
// A kernel that refuses signalfd, as it does when the process has no descriptor left (EMFILE), for
// the tests of how the tool takes its termination signals without one. A seccomp filter makes
// signalfd and signalfd4 fail with EMFILE in the calling process, every thread of it and every
// program it starts from then on; nothing else changes. Plain C++ and async-signal-safe: it may be
// called in the child of a fork, before exec.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace Brevalt::Testing
{
    // True once signalfd fails with EMFILE here, as a check made after the filter is in place shows.
    inline bool refuseSignalfd()
    {
#if defined(__x86_64__)
        constexpr unsigned int architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
        constexpr unsigned int architecture = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif
        sock_filter instructions[] = {
            BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, arch)),
            BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
            BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, nr)),
            BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_signalfd4, 2, 0),
#ifdef __NR_signalfd
            BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_signalfd, 1, 0),
#else
            BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_signalfd4, 1, 0),
#endif
            BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        };
        sock_fprog program { (unsigned short) (sizeof (instructions) / sizeof (instructions[0])), instructions };

        // Without this an unprivileged process may not install a filter (it keeps the programs
        // started from now on from gaining privileges through set-user-ID, which no test needs).
        if (::prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return false;
        if (::syscall (SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
            return false;

        sigset_t none;
        sigemptyset (&none);
        const int fd = ::signalfd (-1, &none, 0);
        if (fd >= 0)
        {
            ::close (fd);
            return false;
        }
        return errno == EMFILE;
    }
}
