/*
 * A process-wide atomic pointer lets a ScopedOverride replace the port system that current()
 * returns, and restores the previous one when it is destroyed. Nested overrides must therefore end
 * in reverse order.
 */
#include "platform/midi/MidiPortSystem.h"

#include <atomic>

namespace Brevalt
{
    namespace
    {
        std::atomic<MidiPortSystem*> installed { nullptr };
    }

    MidiPortSystem& MidiPortSystem::current()
    {
        if (auto* replacement = installed.load())
            return *replacement;
        return framework();
    }

    MidiPortSystem::ScopedOverride::ScopedOverride (MidiPortSystem& replacement)
        : previous (installed.exchange (&replacement))
    {
    }

    MidiPortSystem::ScopedOverride::~ScopedOverride()
    {
        installed.store (previous);
    }
}
