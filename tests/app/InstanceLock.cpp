/*
 * Reports whether another process holds the tool's single-instance write lock, and who. lockHolder
 * opens the lock file read-only and asks fcntl (F_GETLK) which process would block a write lock on
 * the whole file, then reads that process's command line from /proc. lockHeldElsewhere builds on
 * it and stays silent when the holder's parent, read from /proc stat, is this process. Calls share
 * no state.
 */
#include "tests/app/InstanceLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace RunningTool
{
    namespace
    {
        // What a /proc file holds (its size reads as 0, so it is read to its end).
        std::string procFile (pid_t pid, const char* name)
        {
            std::ifstream in ("/proc/" + std::to_string (pid) + "/" + name, std::ios::binary);
            return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
        }

        // The arguments, which the kernel separates and ends by NULs, separated by spaces.
        juce::String commandLineOf (pid_t pid)
        {
            auto text = procFile (pid, "cmdline");
            // Trailing NULs go first, so "a\0b\0" becomes "a b", not "a b ".
            while (! text.empty() && text.back() == '\0')
                text.pop_back();
            std::replace (text.begin(), text.end(), '\0', ' ');
            return juce::String::fromUTF8 (text.data(), (int) text.size());
        }

        // The parent: the second field after the name in parentheses (which may hold spaces and
        // parentheses itself).
        pid_t parentOf (pid_t pid)
        {
            const auto stat = procFile (pid, "stat");
            // The last ')' is used because the name may hold one: in "12 (a) b) S 1 …", the text
            // after it is " S 1 …".
            const auto afterName = stat.rfind (')');
            // An unreadable stat, such as for a process that has ended, gives 0, which never
            // equals getpid().
            if (afterName == std::string::npos)
                return 0;
            std::istringstream fields (stat.substr (afterName + 1));
            std::string state;
            pid_t parent = 0;
            // The state field is read and discarded so that parent gets the field after it.
            fields >> state >> parent;
            return parent;
        }
    }

    // As InterProcessLock does on Linux: /var/tmp when it is a folder, else /tmp.
    juce::File instanceLockFile()
    {
        juce::File folder ("/var/tmp");
        if (! folder.isDirectory())
            folder = juce::File ("/tmp");
        return folder.getChildFile ("juceAppLock_Brevalt Firmware Update");
    }

    std::optional<LockHolder> lockHolder (const juce::File& lockFile)
    {
        // Opened read-only, so a missing file is never created; a missing or unopenable file
        // counts as no holder.
        const int fd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        // F_GETLK only reports: with no conflicting lock it sets l_type to F_UNLCK. Locks this
        // process holds itself never conflict with its own query.
        const bool asked = ::fcntl (fd, F_GETLK, &query) == 0;
        ::close (fd);
        if (! asked || query.l_type == F_UNLCK)
            return std::nullopt;
        // A holder the kernel reports with a pid of 0 or less is kept as 0, with an empty command
        // line.
        const pid_t pid = query.l_pid > 0 ? query.l_pid : 0;
        return LockHolder { pid, pid > 0 ? commandLineOf (pid) : juce::String() };
    }

    juce::String lockHeldElsewhere (const juce::File& lockFile)
    {
        const auto holder = lockHolder (lockFile);
        // A holder that is a child of this process is treated as one of the tests' own tools, so
        // it is not reported.
        if (! holder || (holder->pid > 0 && parentOf (holder->pid) == ::getpid()))
            return {};
        const auto who = holder->pid > 0
                             ? "process " + juce::String (holder->pid) + " ("
                                   + (holder->commandLine.isNotEmpty() ? holder->commandLine : juce::String ("command line unknown")) + ")"
                             : juce::String ("a process this one cannot see (another container's?)");
        return "The Brevalt Firmware Update tool's single-instance lock is held by " + who + ": \""
               + lockFile.getFullPathName() + "\". A tool started now would end at once without a window. "
               "Close the Brevalt Firmware Update tool that is running (scripts/run.sh, scripts/try.sh), "
               "or wait for the other test run to end, then run the tests again.";
    }
}
