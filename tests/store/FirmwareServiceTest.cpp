// The local firmware service itself: what later tests rely on it to record and answer.
#include "tests/store/StoreTestSupport.h"

using namespace Brevalt;

namespace
{
    // Fetches a URL with a five-second connection timeout and returns the body as text, or a "<no
    // stream>" marker when no stream opened, so a failure shows up as a mismatched string instead
    // of a crash.
    juce::String fetch (const juce::URL& url, juce::URL::ParameterHandling handling)
    {
        const auto stream = url.createInputStream (juce::URL::InputStreamOptions (handling).withConnectionTimeoutMs (5000));
        return stream == nullptr ? juce::String ("<no stream>") : stream->readEntireStreamAsString();
    }
}

using FirmwareServiceFixture = Testing::ServiceTest;

// Sends a form as POST data and checks that the service records the method, the raw body, the
// decoded parameters and the headers.
TEST_F (FirmwareServiceFixture, RecordsTheUsageReportForm)
{
    const auto url = juce::URL (service.baseUrl() + "stats.php")
                         .withParameter ("device_id", "16")
                         .withParameter ("device_name", "Ostrel II");
    EXPECT_EQ (fetch (url, juce::URL::ParameterHandling::inPostData), "OK");

    const auto request = onlyRequest();
    EXPECT_EQ (request.method, "POST");
    EXPECT_EQ (request.path, "/stats.php");
    // The raw body keeps the blank encoded as %20, while the decoded value below has it back as a
    // blank.
    EXPECT_EQ (request.body, "device_id=16&device_name=Ostrel%20II");
    ASSERT_EQ (request.params.count ("device_name"), 1u);
    EXPECT_EQ (request.params.find ("device_name")->second, "Ostrel II");
    EXPECT_EQ (request.headers.count ("Content-Type"), 1u);
}

TEST_F (FirmwareServiceFixture, AnswersTheToolVersionRequest)
{
    // The service answers a default tool version until a test sets another one.
    EXPECT_EQ (fetch (juce::URL (service.baseUrl() + "versionchecker.php?software=1"), juce::URL::ParameterHandling::inAddress), "1.9.0");
    service.setToolVersion ("2.0.0\n");
    // The service returns the set text exactly, without trimming the trailing newline.
    EXPECT_EQ (fetch (juce::URL (service.baseUrl() + "versionchecker.php?software=1"), juce::URL::ParameterHandling::inAddress), "2.0.0\n");

    const auto seen = service.requests();
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[0].path, "/versionchecker.php");
    // The path and the query are recorded separately, without the "?".
    EXPECT_EQ (seen[0].query, "software=1");
}

TEST_F (FirmwareServiceFixture, ServesTheNewestReleaseForDownloadLatest)
{
    const auto older = Testing::FirmwareFileBuilder (16, "4.0").withPage (4).build();
    const auto newest = Testing::FirmwareFileBuilder (16, "4.10").withPage (4).build();
    const auto beta = Testing::FirmwareFileBuilder (16, "5.0-beta").withPage (4).build();
    service.publish (16, "4.10", newest);
    service.publish (16, "5.0-beta", beta);
    // Published out of order, so the answer depends on version comparison, not on the order of
    // publishing.
    service.publish (16, "4.0", older);

    const auto stream = juce::URL (service.baseUrl() + "?deviceid=16&downloadlatest=1").createInputStream (
        juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress));
    ASSERT_NE (stream, nullptr);
    juce::MemoryBlock body;
    stream->readIntoMemoryBlock (body);
    // The newest release comes back: 4.10 beats 4.0 numerically, and the 5.0 beta is passed over
    // even though it is higher.
    EXPECT_EQ (body, newest);
}

TEST_F (FirmwareServiceFixture, ListsPreReleasesOnlyWhenAskedFor)
{
    service.publish (1, "4.0", Testing::FirmwareFileBuilder (1, "4.0").withPage (4).build());
    service.publish (1, "4.1-beta", Testing::FirmwareFileBuilder (1, "4.1-beta").withPage (4).build());
    service.publish (1, "4.2-alpha", Testing::FirmwareFileBuilder (1, "4.2-alpha").withPage (4).build());

    const auto listed = [this] (const char* query) {
        const auto body = fetch (juce::URL (service.baseUrl() + query), juce::URL::ParameterHandling::inAddress);
        juce::StringArray versions;
        // Keeps only the version part of each token after the "FWLIST:" prefix.
        for (const auto& t : juce::StringArray::fromTokens (body.fromFirstOccurrenceOf ("FWLIST:", false, false), ";", ""))
            versions.add (t.upToFirstOccurrenceOf (":", false, false));
        return versions;
    };
    EXPECT_EQ (listed ("?deviceid=1"), juce::StringArray ({ "4.0" }));
    EXPECT_EQ (listed ("?deviceid=1&beta=1"), juce::StringArray ({ "4.0", "4.1-beta" }));
    EXPECT_EQ (listed ("?deviceid=1&alpha=1"), juce::StringArray ({ "4.0", "4.2-alpha" }));
    // A model with nothing published gets an empty list.
    EXPECT_EQ (listed ("?deviceid=16"), juce::StringArray());
}
