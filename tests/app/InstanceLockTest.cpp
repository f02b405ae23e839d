// The look at the tool's single-instance lock that the tool tests take before they start a tool:
// a lock held by a process outside this one's tools is reported at once, with the process's pid and
// command line, the file and what to do; a lock of one of its own tools (a child of it), a free lock
// and no file at all are not. The lock is taken on a file of the test's own, as the framework takes
// it, by another process.
#include "tests/app/InstanceLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace RunningTool;

namespace
{
    // A process that holds a write lock on the file until the test lets it go: a child of this
    // process, as the tests' own tools are, or one whose parent has ended, as any process outside
    // the test run.
    class LockHolderProcess
    {
    public:
        LockHolderProcess (const juce::File& file, bool childOfThisProcess)
        {
            const auto path = file.getFullPathName().toStdString();
            int ready[2], release[2];
            if (::pipe (ready) != 0 || ::pipe (release) != 0)
                return;
            // Between fork and exit only system calls.
            const pid_t child = ::fork();
            if (child == 0)
            {
                ::close (ready[0]);
                ::close (release[1]);
                if (! childOfThisProcess && ::fork() != 0)
                    ::_exit (0);
                const int fd = ::open (path.c_str(), O_RDWR | O_CREAT, 0600);
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                if (fd < 0 || ::fcntl (fd, F_SETLK, &lock) != 0)
                    ::_exit (1);
                const pid_t self = ::getpid();
                if (::write (ready[1], &self, sizeof (self)) != (ssize_t) sizeof (self))
                    ::_exit (1);
                char c;
                while (::read (release[0], &c, 1) != 0)
                {
                }
                ::_exit (0);
            }
            ::close (ready[1]);
            ::close (release[0]);
            releaseEnd = release[1];
            if (child > 0)
            {
                if (! childOfThisProcess)
                    ::waitpid (child, nullptr, 0);
                else
                    reapable = child;
                // The holder's end closes when it ends, so this read ends either way.
                if (::read (ready[0], &pid, sizeof (pid)) != (ssize_t) sizeof (pid))
                    pid = 0;
            }
            ::close (ready[0]);
        }

        ~LockHolderProcess()
        {
            if (releaseEnd >= 0)
                ::close (releaseEnd);
            if (reapable > 0)
                ::waitpid (reapable, nullptr, 0);
        }

        pid_t pid = 0;   // 0: it did not take the lock

    private:
        int releaseEnd = -1;
        pid_t reapable = 0;
    };
}

TEST (InstanceLock, OnlyALockHeldOutsideThisProcessesToolsIsReportedWithItsHolder)
{
    struct Case
    {
        const char* what;
        bool fileExists;
        int holder;   // 0: none, 1: a child of this process, 2: a process outside it
    };
    const Case cases[] = {
        { "no lock file", false, 0 },
        { "a free lock", true, 0 },
        { "held by a child of this process, as by one of its tools", true, 1 },
        { "held by a process outside this one", true, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::TemporaryFile lockFile;
        if (c.fileExists)
            ASSERT_TRUE (lockFile.getFile().create());

        std::optional<LockHolderProcess> holder;
        if (c.holder != 0)
        {
            holder.emplace (lockFile.getFile(), c.holder == 1);
            ASSERT_GT (holder->pid, 0) << "the lock was not taken";
        }

        const auto found = lockHolder (lockFile.getFile());
        const auto report = lockHeldElsewhere (lockFile.getFile());
        if (c.holder == 0)
        {
            EXPECT_FALSE (found.has_value());
            EXPECT_TRUE (report.isEmpty()) << report;
            continue;
        }
        ASSERT_TRUE (found.has_value()) << "the holder was not found";
        EXPECT_EQ (found->pid, holder->pid);
        // Both run this test's program (the holder is a fork of it).
        EXPECT_TRUE (found->commandLine.contains ("app_instance_lock_tests")) << found->commandLine;
        if (c.holder == 1)
        {
            EXPECT_TRUE (report.isEmpty()) << report;
            continue;
        }
        EXPECT_TRUE (report.contains ("process " + juce::String (holder->pid) + " (")) << report;
        EXPECT_TRUE (report.contains (found->commandLine)) << report;
        EXPECT_TRUE (report.contains (lockFile.getFile().getFullPathName())) << report;
        EXPECT_TRUE (report.contains ("Close the Brevalt Firmware Update tool that is running")) << report;
        EXPECT_TRUE (report.contains ("wait for the other test run to end")) << report;
    }
}

// The file is the framework's, in the folder it chooses.
TEST (InstanceLock, FileIsTheFrameworksForTheToolsName)
{
    const auto folder = juce::File ("/var/tmp").isDirectory() ? juce::File ("/var/tmp") : juce::File ("/tmp");
    EXPECT_EQ (instanceLockFile(), folder.getChildFile ("juceAppLock_Brevalt Firmware Update"));
}
