// The firmware list reply, as the service's bytes arrive: whatever they are, judging them must not
// crash, hang or read out of bounds, and an accepted list must be well formed and newest first.
#include "engine/store/FirmwareStore.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace Brevalt;

    juce::MemoryBlock reply;
    if (size > 0)
        reply.append (data, size);

    FirmwareStore store;
    const auto text = store.takeListReply (reply, "http://127.0.0.1/?deviceid=1", 1);

    if (text.isEmpty())
    {
        if (store.entries.isEmpty())
            std::abort();

        NewestFirstComparator newestFirst;
        for (int i = 0; i < store.entries.size(); ++i)
        {
            const auto& e = store.entries.getReference (i);
            if (e.sha256.length() != 64 || ! e.sha256.containsOnly ("0123456789abcdef") || ! e.version.isValid())
                std::abort();
            if (i > 0 && newestFirst.compareElements (store.entries.getReference (i - 1), e) > 0)
                std::abort();
        }
        store.getAvailableVersions();
    }
    return 0;
}
