#include "engine/store/ServiceRequest.h"

namespace Brevalt::ServiceRequest
{
    std::unique_ptr<juce::InputStream> openGet (const juce::String& address)
    {
        const auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                 .withConnectionTimeoutMs (connectionTimeoutMs)
                                 .withNumRedirectsToFollow (redirectsFollowed);
        return juce::URL (address).createInputStream (options);
    }

    void readAtMost (juce::InputStream& stream, juce::MemoryBlock& block, std::size_t maxBytes)
    {
        // readIntoMemoryBlock preallocates whatever length the server announces unless it is given
        // a limit, so it always gets one.
        if (maxBytes > 0)
            stream.readIntoMemoryBlock (block, (ssize_t) maxBytes);
    }
}
