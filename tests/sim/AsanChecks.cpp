#include "tests/sim/AsanChecks.h"

#include "tests/sim/NextInLine.h"

#include <dlfcn.h>
#include <link.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstring>

namespace Brevalt::Sim::Asan
{
    namespace
    {
        // From sanitizer/asan_interface.h, which a build without sanitizers need not have.
        using RegionIsPoisoned = void* (*) (void*, std::size_t);
        using ReportError = void (*) (void* pc, void* bp, void* sp, void* addr, int isWrite, std::size_t size);

        struct Interface
        {
            RegionIsPoisoned regionIsPoisoned;
            ReportError reportError;
        };

        // The runtime's interceptor calls the definition of its function that comes after the
        // runtime in the process's search order, or, with none after it, the first one: this
        // library's. That is so where the runtime came in only as this library's dependency (a
        // program built without sanitizers: a shell, a debugger), after the C library; there the
        // interceptor would call back here without end, and the program expects no checks.
        struct SearchOrder
        {
            const char *runtime, *cLibrary;
            int runtimeAt = -1, cLibraryAt = -1, at = 0;
        };

        bool runtimeComesBeforeTheCLibrary (void* interceptor, const char* name)
        {
            using Iterate = int (*) (int (*) (dl_phdr_info*, std::size_t, void*), void*);
            static const auto iterate = Brevalt::Sim::cLibrarys<Iterate> ("dl_iterate_phdr");
            Dl_info runtime {}, cLibrary {};
            void* const cLibrarysOwn = Brevalt::Sim::cLibrarys<void*> (name);
            if (iterate == nullptr || cLibrarysOwn == nullptr || ::dladdr (interceptor, &runtime) == 0
                || ::dladdr (cLibrarysOwn, &cLibrary) == 0)
                return false;
            SearchOrder order { runtime.dli_fname, cLibrary.dli_fname };
            iterate ([] (dl_phdr_info* object, std::size_t, void* data) {
                auto& found = *static_cast<SearchOrder*> (data);
                if (object->dlpi_name != nullptr && std::strcmp (object->dlpi_name, found.runtime) == 0)
                    found.runtimeAt = found.at;
                if (object->dlpi_name != nullptr && std::strcmp (object->dlpi_name, found.cLibrary) == 0)
                    found.cLibraryAt = found.at;
                ++found.at;
                return 0;
            }, &order);
            return order.runtimeAt >= 0 && order.runtimeAt < order.cLibraryAt;
        }

        // The same runtime as the interceptors: none where they are not used.
        const Interface& interface()
        {
            static const Interface found = interceptor ("read") == nullptr ? Interface {} : Interface {
                reinterpret_cast<RegionIsPoisoned> (::dlsym (RTLD_DEFAULT, "__asan_region_is_poisoned")),
                reinterpret_cast<ReportError> (::dlsym (RTLD_DEFAULT, "__asan_report_error"))
            };
            return found;
        }

        // The report's stack starts at `pc`, in the call that moved the bytes.
        void check (const void* buffer, std::size_t size, bool written, void* pc, void* bp)
        {
            const auto& runtime = interface();
            if (size == 0 || runtime.regionIsPoisoned == nullptr || runtime.reportError == nullptr)
                return;
            void* const bad = runtime.regionIsPoisoned (const_cast<void*> (buffer), size);
            if (bad == nullptr)
                return;
            int stackMark = 0;
            runtime.reportError (pc, bp, &stackMark, bad, written ? 1 : 0, size);
        }
    }

    void* interceptor (const char* name)
    {
        char symbol[64] = "__interceptor_";
        const auto prefix = std::strlen (symbol), length = std::strlen (name);
        if (prefix + length >= sizeof (symbol))
            return nullptr;
        std::memcpy (symbol + prefix, name, length + 1);
        void* const checking = ::dlsym (RTLD_DEFAULT, symbol);
        return checking != nullptr && runtimeComesBeforeTheCLibrary (checking, name) ? checking : nullptr;
    }

    void lookUpInterface()
    {
        interface();
    }

    [[gnu::noinline]] void checkTransfer (const void* buffer, std::size_t size, bool written)
    {
        check (buffer, size, written, __builtin_return_address (0), __builtin_frame_address (0));
    }

    [[gnu::noinline]] void checkUsbfsRequest (unsigned long request, void* argument)
    {
        void* const pc = __builtin_return_address (0);
        void* const bp = __builtin_frame_address (0);
        if (_IOC_TYPE (request) != 'U' || argument == nullptr || _IOC_SIZE (request) == 0)
            return;
        check (argument, _IOC_SIZE (request), (_IOC_DIR (request) & _IOC_READ) != 0, pc, bp);
        // The device's data: the whole buffer, which the handler may fill or take, now or (for a
        // URB) when it completes. An input endpoint's buffer is written.
        switch (request)
        {
            case USBDEVFS_CONTROL:
            {
                const auto& transfer = *static_cast<const usbdevfs_ctrltransfer*> (argument);
                check (transfer.data, transfer.wLength, (transfer.bRequestType & 0x80) != 0, pc, bp);
                break;
            }
            case USBDEVFS_BULK:
            {
                const auto& transfer = *static_cast<const usbdevfs_bulktransfer*> (argument);
                check (transfer.data, transfer.len, (transfer.ep & 0x80) != 0, pc, bp);
                break;
            }
            case USBDEVFS_SUBMITURB:
            {
                // An isochronous URB's buffer is laid out by its packets: its struct alone is checked.
                const auto& urb = *static_cast<const usbdevfs_urb*> (argument);
                if (urb.type != USBDEVFS_URB_TYPE_ISO && urb.buffer_length > 0)
                    check (urb.buffer, std::size_t (urb.buffer_length), (urb.endpoint & 0x80) != 0, pc, bp);
                break;
            }
            default:
                break;
        }
    }
}
