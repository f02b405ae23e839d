#pragma once
// Shared by the store tests: a firmware service on 127.0.0.1 that the engine is pointed at, and a
// scratch folder for local files.
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"

#include <gtest/gtest.h>

namespace Brevalt::Testing
{
    struct ScratchFolder
    {
        ScratchFolder()  { folder.createDirectory(); }
        ~ScratchFolder() { folder.deleteRecursively(); }

        juce::File write (const juce::String& name, const juce::MemoryBlock& bytes) const
        {
            auto file = folder.getChildFile (name);
            file.replaceWithData (bytes.getData(), bytes.getSize());
            return file;
        }

        const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                      .getNonexistentChildFile ("brevalt-store-test", "", false);
    };

    class ServiceTest : public ::testing::Test
    {
    protected:
        FirmwareService service;
        ScopedServiceUrl pointedAtService { service.baseUrl() };

        // The one request the service saw (fails the test when it saw another number).
        RecordedRequest onlyRequest() const
        {
            const auto seen = service.requests();
            EXPECT_EQ (seen.size(), 1u);
            return seen.empty() ? RecordedRequest {} : seen.back();
        }
    };

    inline const juce::String someHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}
