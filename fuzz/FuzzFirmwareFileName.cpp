// Firmware file names: any bytes, taken as a path text the system handed over (malformed UTF-8
// included), made safe, taken apart as a path on this system and read by the name rule.
// Nothing may crash or hang, and an accepted name must give a canonical version and a 64-digit
// lower-case hash.
#include "engine/store/FirmwareFileName.h"
#include "engine/store/UntrustedText.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace Brevalt;

    // Made the way JUCE makes text of bytes it was handed. JUCE does not repair malformed UTF-8:
    // such a string must not reach JUCE's own string functions before it is made safe.
    const auto raw = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);

    const auto text = UntrustedText::madeSafe (raw);
    if (! UntrustedText::isWellFormedUtf8 (text))
        std::abort();
    if (UntrustedText::isWellFormedUtf8 (raw) && text != raw)
        std::abort();

    const auto file = FirmwareFileName::fileForPath ("/fuzz/" + text);
    const auto name = file.getFileNameWithoutExtension();
    file.getFileExtension();

    const auto model = FirmwareFileName::modelOf (name);
    if (model != 0 && model != 1 && model != 16)
        std::abort();

    FirmwareListEntry entry;
    if (FirmwareFileName::parseVersionAndHash (name, entry))
    {
        if (entry.sha256.length() != 64 || ! entry.sha256.containsOnly ("0123456789abcdef"))
            std::abort();

        FirmwareVersion again;
        if (! entry.version.isValid() || ! again.setFromText (entry.version.text) || again.code != entry.version.code)
            std::abort();
    }
    return 0;
}
