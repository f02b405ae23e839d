/*
 * Tests for downloading one firmware file through the store and through the load-steps wrapper,
 * run against the local test service. The fixture first publishes a file and fetches the list,
 * because the store finds a version's hash only in a list it has already downloaded. One helper
 * records progress calls directly from the store, and another goes through the wrapper, which adds
 * its own start and end values and sets the error text. The tests cover the folder each stage is
 * served from, how progress is spaced, the failure texts, redirects, hash checks and the size
 * limit.
 */
#include "engine/store/FirmwareLoadSteps.h"
#include "tests/store/StoreTestSupport.h"

using namespace Brevalt;
using Testing::Delivery;
using Testing::FirmwareFileBuilder;
using Testing::FirmwareService;

namespace
{
    // One progress report: the fraction passed to the callback, and how many bytes the store
    // already held in `fileData` at that moment.
    struct ProgressCall
    {
        double value;
        std::size_t bytesHeld;
    };
}

class FirmwareDownload : public Testing::ServiceTest
{
protected:
    FirmwareStore store;
    // Starts non-empty so that tests can tell whether the wrapper overwrote it or left it alone.
    juce::String lastError { "earlier text" };
    juce::Array<double> progress;

    // Publishes a valid file and fetches the list, as the worker does before it downloads.
    juce::MemoryBlock publish (int model, const juce::String& version, bool listBeta = false, bool listAlpha = false)
    {
        const auto file = FirmwareFileBuilder (model, version).withPages (4, 20).build();
        service.publish (model, version, file);
        // The list must be fetched with the same beta and alpha flags, or a pre-release version is
        // missing from it and cannot be matched to a hash.
        EXPECT_EQ (store.downloadList (model, listBeta, listAlpha), "");
        // Clears the recorded list request, so a test's `onlyRequest()` sees just the firmware
        // request.
        service.clearRequests();
        return file;
    }

    // Serves exactly these bytes as a version's file, listed with their hash.
    void serveAs (int model, const juce::String& version, const juce::MemoryBlock& bytes)
    {
        service.setReply (FirmwareService::firmwarePath (model, version), bytes);
        // The list gives these exact bytes' hash, so any body can pass as the listed file until
        // its content is parsed.
        service.setListReply (model, ("FWLIST:" + version + ":" + Testing::sha256Of (bytes)).toStdString());
        ASSERT_EQ (store.downloadList (model, false, false), "");
        service.clearRequests();
    }

    // Progress means the download has begun: a short body may drop its connection from then on.
    std::vector<ProgressCall> downloadWithProgress (const juce::String& version, FirmwareLoadResult expected)
    {
        std::vector<ProgressCall> calls;
        EXPECT_EQ (store.downloadFirmware (version, [&] (double p) {
            // The size of `fileData` is read inside the callback, so each entry shows how far the
            // read had got when that fraction was reported.
            calls.push_back ({ p, store.fileData.getSize() });
            service.letShortBodiesDrop();
        }), expected);
        return calls;
    }

    bool downloadSelected (const juce::String& version)
    {
        // Unlike `downloadWithProgress`, this goes through the wrapper, which fills the fixture's
        // `progress` array and writes failure text into `lastError`.
        return FirmwareLoadSteps { store, [this] (double p) {
            progress.add (p);
            service.letShortBodiesDrop();
        }, lastError }.downloadSelectedFirmware (version);
    }
};

TEST_F (FirmwareDownload, EachStageComesFromItsFolder)
{
    struct Case { int model; const char* version; const char* path; };
    const Case cases[] = {
        { 1, "4.1", "/firmware-tactorel-4.1.fw" },
        { 16, "3.2-beta", "/beta/firmware-ostrel2-3.2-beta.fw" },
        { 16, "3.3-alpha", "/alpha/firmware-ostrel2-3.3-alpha.fw" },
    };
    for (const auto& c : cases)
    {
        // Both pre-release flags are set so that beta and alpha versions appear in the list.
        const auto file = publish (c.model, c.version, true, true);
        EXPECT_EQ (store.downloadFirmware (c.version, {}), FirmwareLoadResult::ok) << c.version;
        EXPECT_EQ (store.fileData, file);
        EXPECT_EQ (store.model, c.model);

        const auto request = onlyRequest();
        EXPECT_EQ (request.method, "GET");
        // Release files come from the base address, while beta and alpha files come from their own
        // folders.
        EXPECT_EQ (request.path, c.path);
        EXPECT_EQ (request.query, "");
    }
}

TEST_F (FirmwareDownload, ProgressInHundredthsBetweenReads)
{
    const auto file = publish (1, "4.1");
    // Integer division: a 2000-byte file would give a step of 20 bytes per hundredth.
    const auto step = file.getSize() / 100;

    const auto calls = downloadWithProgress ("4.1", FirmwareLoadResult::ok);
    // 99 intermediate reports plus one final report at 1.0.
    ASSERT_EQ (calls.size(), 100u);
    for (std::size_t k = 1; k < 100; ++k)
    {
        EXPECT_DOUBLE_EQ (calls[k - 1].value, k / 100.0);
        // Report k comes once k steps are held; with a 20-byte step, report 3 holds 60 bytes.
        EXPECT_EQ (calls[k - 1].bytesHeld, k * step) << k;
    }
    EXPECT_EQ (calls.back().value, 1.0);
    // The last report comes after the whole body, including any remainder the step did not cover.
    EXPECT_EQ (calls.back().bytesHeld, file.getSize());
}

TEST_F (FirmwareDownload, KnownLengthFrom100To199ReadsSingleBytes)
{
    // Every length from 100 to 199 gives a step of one byte, so report k holds exactly k bytes and
    // only the final report holds the rest.
    for (const std::size_t length : { 100u, 150u, 199u })
    {
        juce::MemoryBlock body (length);
        body.fillWith ('q');
        serveAs (1, "4.1", body);

        // The body is not a firmware file, so the download ends as invalid content, but progress
        // is still reported while reading.
        const auto calls = downloadWithProgress ("4.1", FirmwareLoadResult::invalidContent);
        ASSERT_EQ (calls.size(), 100u) << length;
        for (std::size_t k = 1; k < 100; ++k)
            EXPECT_EQ (calls[k - 1].bytesHeld, k) << length;
        EXPECT_EQ (calls.back().bytesHeld, length);
    }
}

TEST_F (FirmwareDownload, NoProgressCallsWithoutAUsableLength)
{
    const auto file = publish (1, "4.1");

    juce::MemoryBlock small (99);
    small.fillWith ('q');
    serveAs (16, "2.0", small);
    // With 99 bytes the hundredth step would be zero, so the store reports no progress at all.
    EXPECT_TRUE (downloadWithProgress ("2.0", FirmwareLoadResult::invalidContent).empty()) << "under 100 bytes";

    publish (1, "4.1");
    // With no announced length, no fraction can be computed, yet the whole body is still read and
    // matches the file.
    service.setDelivery (FirmwareService::firmwarePath (1, "4.1"), Delivery::unknownLength);
    EXPECT_TRUE (downloadWithProgress ("4.1", FirmwareLoadResult::ok).empty()) << "unknown length";
    EXPECT_EQ (store.fileData, file);

    // The wrapper's progress then jumps from 0 to 1.0 on success.
    EXPECT_TRUE (downloadSelected ("4.1"));
    // With no inner reports, the wrapper sends only its own opening 0.0 and closing 1.0.
    EXPECT_EQ (progress, juce::Array<double> ({ 0.0, 1.0 }));
}

TEST_F (FirmwareDownload, WrapperReportsProgressAndKeepsLastErrorOnSuccess)
{
    publish (16, "4.1");
    EXPECT_TRUE (downloadSelected ("4.1"));
    EXPECT_EQ (lastError, "earlier text");
    // 102 = the wrapper's opening 0.0, the store's 100 reports, and the wrapper's closing 1.0.
    ASSERT_EQ (progress.size(), 102);
    EXPECT_EQ (progress.getFirst(), 0.0);
    EXPECT_DOUBLE_EQ (progress[1], 0.01);
    // Index 100 is the store's own final 1.0; the wrapper's closing 1.0 follows at index 101.
    EXPECT_EQ (progress[100], 1.0);
    EXPECT_EQ (progress.getLast(), 1.0);
}

TEST_F (FirmwareDownload, FailureTexts)
{
    // A body that never arrived counts as a connection failure, while a body that arrived but is
    // wrong counts as invalid.
    const auto failed = juce::String ("Failed to download firmware '4.1', please check your internet connection");
    const auto invalid = juce::String ("The downloaded firmware '4.1' seems to be invalid, please try again and contact support");

    struct Case { const char* what; Delivery delivery; int redirects; const juce::String& text; };
    const Case cases[] = {
        { "empty body", Delivery::emptyBody, 0, failed },
        { "error page", Delivery::errorPage, 0, invalid },
        { "short body", Delivery::shortBody, 0, invalid },
        { "six redirects", Delivery::whole, 6, failed },
    };
    for (const auto& c : cases)
    {
        publish (1, "4.1");
        const auto path = FirmwareService::firmwarePath (1, "4.1");
        service.setDelivery (path, c.delivery);
        service.setRedirects (path, c.redirects);

        // Stale data is put in first to show that every failure empties `fileData` instead of
        // keeping an earlier file.
        store.fileData = juce::MemoryBlock ("old", 3);
        EXPECT_FALSE (downloadSelected ("4.1")) << c.what;
        EXPECT_EQ (lastError, c.text) << c.what;
        EXPECT_TRUE (store.fileData.isEmpty()) << c.what;
    }
}

TEST_F (FirmwareDownload, ShortBodyIsReadAsFarAsItGoes)
{
    publish (1, "4.1");
    service.setDelivery (FirmwareService::firmwarePath (1, "4.1"), Delivery::shortBody);

    const auto calls = downloadWithProgress ("4.1", FirmwareLoadResult::invalidContent);
    ASSERT_FALSE (calls.empty());
    EXPECT_EQ (calls.back().value, 1.0);
    // The final report still reads 1.0, although only the part of the body sent before the drop is
    // held.
    EXPECT_EQ (calls.back().bytesHeld, (17 * 1032 + 36) / 2);
}

TEST_F (FirmwareDownload, FiveRedirectsAreFollowed)
{
    const auto file = publish (1, "4.1");
    service.setRedirects (FirmwareService::firmwarePath (1, "4.1"), 5);
    EXPECT_EQ (store.downloadFirmware ("4.1", {}), FirmwareLoadResult::ok);
    EXPECT_EQ (store.fileData, file);
    // The first request plus five redirects.
    EXPECT_EQ (service.requests().size(), 6u);
}

TEST_F (FirmwareDownload, RefusedConnectionIsADownloadFailure)
{
    publish (1, "4.1");
    const Testing::ScopedServiceUrl nowhere (FirmwareService::refusedBaseUrl());
    EXPECT_FALSE (downloadSelected ("4.1"));
    EXPECT_EQ (lastError, "Failed to download firmware '4.1', please check your internet connection");
    // The connection fails before any bytes arrive, so only the wrapper's opening 0.0 is reported.
    EXPECT_EQ (progress, juce::Array<double> ({ 0.0 }));
}

TEST_F (FirmwareDownload, NewerFormatText)
{
    // A file whose format version is above what the store reads gets its own message instead of
    // the plain invalid one.
    const auto newer = FirmwareFileBuilder (16, "5.0").withPages (4, 8).withFormatVersion (0x0200).build();
    service.publish (16, "5.0", newer);
    ASSERT_EQ (store.downloadList (16, false, false), "");

    EXPECT_FALSE (downloadSelected ("5.0"));
    EXPECT_EQ (lastError, "The downloaded firmware '5.0' is using a newer file format - please make sure you are using the latest version of this software");
    EXPECT_TRUE (store.fileData.isEmpty());
}

TEST_F (FirmwareDownload, AlteredFileFailsItsListedHash)
{
    const auto file = publish (1, "4.1");
    service.setReply (FirmwareService::firmwarePath (1, "4.1"),
                      Testing::damaged (file, Testing::FirmwareDamage::ivChanged));
    // The body differs from the file the list was built from, so its hash no longer matches and
    // the download is refused.
    EXPECT_EQ (store.downloadFirmware ("4.1", {}), FirmwareLoadResult::invalidContent);
}

TEST_F (FirmwareDownload, VersionMissingFromTheListIsStillRequested)
{
    publish (1, "4.1");
    // A version missing from the list is still requested; the service's error page then fails
    // parsing as invalid content.
    EXPECT_EQ (store.downloadFirmware ("9.9-beta", {}), FirmwareLoadResult::invalidContent); // the service's 404 page
    EXPECT_TRUE (store.fileData.isEmpty());

    // Named after the invalid version, from the base address itself (no pre-release folder).
    EXPECT_EQ (onlyRequest().path, "/firmware-tactorel-Invalid firmware.fw");
}

TEST_F (FirmwareDownload, OversizedBodyIsCutOffAndRefused)
{
    // Far beyond any firmware file, with and without an announced length.
    juce::MemoryBlock huge (2 * FirmwareStore::maxAcceptedFileSize);
    huge.fillWith (0x5A);
    for (const auto delivery : { Delivery::whole, Delivery::unknownLength })
    {
        serveAs (1, "4.1", huge);
        service.setDelivery (FirmwareService::firmwarePath (1, "4.1"), delivery);

        const auto calls = downloadWithProgress ("4.1", FirmwareLoadResult::invalidContent);
        EXPECT_TRUE (store.fileData.isEmpty());
        for (const auto& call : calls)
            EXPECT_LE (call.bytesHeld, FirmwareStore::maxAcceptedFileSize + 1);
    }
}
