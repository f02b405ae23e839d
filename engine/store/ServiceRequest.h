#pragma once
// Requests to the firmware service: the list and file downloads share their options and the limit
// on what they are prepared to read.
#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

namespace Brevalt::ServiceRequest
{
    inline constexpr int connectionTimeoutMs = 5000;
    inline constexpr int redirectsFollowed = 5;

    // A plain GET of the address (its query stays in it). Null when no stream could be opened:
    // no connection, a refused one, too many redirects. Any status code still gives a stream.
    std::unique_ptr<juce::InputStream> openGet (const juce::String& address);

    // Appends up to maxBytes more bytes of the stream to block. Reading stops there, so a reply that
    // never ends, or announces gigabytes, costs at most maxBytes of memory.
    void readAtMost (juce::InputStream& stream, juce::MemoryBlock& block, std::size_t maxBytes);
}
