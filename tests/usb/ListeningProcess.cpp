// A program that listens for uevents as any libusb user does, and goes on setting up and ending
// libusb contexts until it is killed: started beside a test's simulated bus (it inherits the
// test's testbed and umockdev's preload), it is a program that listens and goes away, at a moment
// it does not choose. It writes one line on its standard output once its first context is set up,
// and ends with the test that started it, however that ends.
//   uevent_listening_process <the test's process id>
#include <libusb.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main (int argc, char** argv)
{
    if (argc != 2 || ::prctl (PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != std::atoi (argv[1]))
        return 2;
    for (bool first = true;; first = false)
    {
        libusb_context* context = nullptr;
        if (libusb_init (&context) != 0)
            return 1;
        if (first)
            std::puts ("listening"), std::fflush (stdout);
        libusb_exit (context);
    }
}
