/*
 * Tests for the firmware list held by the store: parsing its `version:hash` tokens, ordering them,
 * and fetching the list from the local service. The parsing tests call `parseList` directly and
 * check which tokens are taken, that hashes are kept in lower case, that entries are sorted newest
 * first with a stable order, and that each parse replaces the earlier list. The download tests
 * check the request query built from the model and the pre-release flags, and which text
 * `downloadList` returns for each kind of bad or failed reply. An empty return text means success.
 * `getFileVersion` is also checked, since it reads the version from the header of the loaded file
 * instead of from the list.
 */
#include "engine/store/FirmwareStore.h"
#include "tests/store/StoreTestSupport.h"

#include <algorithm>
#include <random>

using namespace Brevalt;
using Testing::someHash;

namespace
{
    juce::String token (const juce::String& version, const juce::String& hash = someHash)
    {
        // Builds one list token; a list joins such tokens with ";".
        return version + ":" + hash;
    }

    juce::StringArray hashesOf (const FirmwareStore& store)
    {
        juce::StringArray hashes;
        // The hashes in store order, used to check the order of entries whose versions are equal.
        for (const auto& e : store.entries)
            hashes.add (e.sha256);
        return hashes;
    }
}

TEST (FirmwareList, NewStoreIsEmpty)
{
    const FirmwareStore store;
    EXPECT_TRUE (store.entries.isEmpty());
    EXPECT_TRUE (store.fileData.isEmpty());
    EXPECT_EQ (store.currentPage, 0);
    EXPECT_EQ (store.pageCount, 0);
    EXPECT_EQ (store.model, 0);
    EXPECT_TRUE (store.pageNumbers.isEmpty());
    // With no file loaded there is no header to read, so the version is invalid.
    EXPECT_FALSE (store.getFileVersion().isValid());
}

TEST (FirmwareList, ParsedNewestFirstWhateverTheTokenOrder)
{
    FirmwareStore store;
    ASSERT_TRUE (store.parseList (token ("1.4") + ";" + token ("1.10") + ";" + token ("1.10-beta")));
    // Minor numbers compare as numbers, so 1.10 sorts above 1.4, and a release sorts above a beta
    // of the same number.
    EXPECT_EQ (store.getAvailableVersions(), juce::StringArray ({ "1.10", "1.10-beta", "1.4" }));
}

TEST (FirmwareList, ManyShuffledVersionsComeOutSorted)
{
    // Given in ascending order: alpha sorts below beta, which sorts below the release of the same
    // number; 127.127 is the largest version used here.
    juce::StringArray versions { "0.0", "0.1-alpha", "0.1-beta", "0.1", "1.9", "1.10-alpha", "1.10",
                                 "2.0-beta", "2.0", "3.127", "4.0", "127.127-alpha", "127.127" };
    auto shuffled = versions;
    // Fixed seed, so a failure can be repeated with the same shuffle.
    std::shuffle (shuffled.strings.begin(), shuffled.strings.end(), std::mt19937 (3));

    juce::StringArray tokens;
    for (const auto& v : shuffled)
        tokens.add (token (v));

    FirmwareStore store;
    ASSERT_TRUE (store.parseList (tokens.joinIntoString (";")));

    // The list is kept newest first, which is the ascending list reversed.
    std::reverse (versions.strings.begin(), versions.strings.end());
    EXPECT_EQ (store.getAvailableVersions(), versions);
}

TEST (FirmwareList, TokenFormsTakenAndRefused)
{
    struct Case { juce::String text; bool taken; int entriesAfter; };
    const Case cases[] = {
        { "", true, 0 },
        { "1.5 :" + someHash.toUpperCase() + "\n", true, 1 },       // blank, upper case, line feed
        { " 3.1-BETA:" + someHash, true, 1 },
        { token ("1.0") + ";", false, 1 },                          // a final ";" is an empty token
        { token ("1.0") + ";;" + token ("2.0"), false, 1 },
        { token ("1.0") + ";" + token ("1.02"), false, 1 },         // bad second token, first stays
        { "1:2.0:" + someHash, false, 0 },                          // split at the last ":"
        { "1.0" + someHash, false, 0 },
        { token ("1.0", someHash.dropLastCharacters (1)), false, 0 },
        { token ("1.0", someHash + "0"), false, 0 },
        { token ("1.0", someHash.replaceCharacter ('a', 'g')), false, 0 },
        { token ("1.0", "") , false, 0 },
        { ";", false, 0 },
    };
    for (const auto& c : cases)
    {
        FirmwareStore store;
        EXPECT_EQ (store.parseList (c.text), c.taken) << c.text;
        EXPECT_EQ (store.entries.size(), c.entriesAfter) << c.text;
        for (const auto& e : store.entries)
            EXPECT_EQ (e.sha256, someHash) << c.text;
    }
}

TEST (FirmwareList, TakenTokenReadsCanonically)
{
    FirmwareStore store;
    ASSERT_TRUE (store.parseList ("1.5 :" + someHash.toUpperCase() + "\n"));
    // The version is stored in its canonical text, without the blank, and with a numeric `code`
    // alongside it.
    EXPECT_EQ (store.entries[0].version.text, "1.5");
    EXPECT_EQ (store.entries[0].version.code, 0x85);
}

TEST (FirmwareList, EqualVersionsStayInTokenOrderAfterTheFirst)
{
    const juce::String a (juce::String::repeatedString ("a", 64)), b (juce::String::repeatedString ("b", 64)),
                       c (juce::String::repeatedString ("c", 64));
    FirmwareStore store;
    // Equal versions keep their token order, so the sort is stable.
    ASSERT_TRUE (store.parseList (token ("2.0", a) + ";" + token ("2.0", b)));
    EXPECT_EQ (hashesOf (store), juce::StringArray (a, b));

    // The 1.0 entry moves below both 2.0 entries, which keep their relative order from the tokens.
    ASSERT_TRUE (store.parseList (token ("2.0", a) + ";" + token ("1.0", c) + ";" + token ("2.0", b)));
    EXPECT_EQ (hashesOf (store), juce::StringArray (a, b, c));
}

TEST (FirmwareList, ParsingReplacesTheEarlierList)
{
    FirmwareStore store;
    ASSERT_TRUE (store.parseList (token ("1.0") + ";" + token ("2.0")));
    ASSERT_TRUE (store.parseList (token ("3.0")));
    // Entries from the earlier parse are dropped, not merged.
    EXPECT_EQ (store.getAvailableVersions(), juce::StringArray ({ "3.0" }));
}

TEST (FirmwareList, FileVersionComesFromTheHeader)
{
    FirmwareStore store;
    store.fileData = Testing::FirmwareFileBuilder (16, "3.1-beta").withPage (4).build();
    // Version and code come from the bytes of the file header, not from any list entry.
    EXPECT_EQ (store.getFileVersion().code, 0x4181);
    EXPECT_EQ (store.getFileVersion().text, "3.1-beta");

    // 15 bytes cannot hold the version field, so the result must be invalid instead of a read past
    // the end.
    store.fileData.setSize (15); // too short to hold a version: no reading past the end
    EXPECT_FALSE (store.getFileVersion().isValid());
}

//==============================================================================
using FirmwareListDownload = Testing::ServiceTest;

TEST_F (FirmwareListDownload, RequestAddressCarriesModelAndFlags)
{
    struct Case { int model; bool beta, alpha; const char* query; int storedModel; };
    const Case cases[] = {
        { 16, true, true, "deviceid=16&beta=1&alpha=1", 16 },
        { 16, false, false, "deviceid=16", 16 },
        { 1, true, false, "deviceid=1&beta=1", 1 },
        { 1, false, true, "deviceid=1&alpha=1", 1 },
        { 5, false, false, "deviceid=5", 0 },
    };
    for (const auto& c : cases)
    {
        service.clearRequests();
        service.setListReply (c.model, ("FWLIST:" + token ("1.0")).toStdString());
        FirmwareStore store;
        EXPECT_EQ (store.downloadList (c.model, c.beta, c.alpha), "") << c.query;
        EXPECT_EQ (store.model, c.storedModel);

        const auto request = onlyRequest();
        EXPECT_EQ (request.method, "GET");
        // The list is always asked for at the root path, with the options carried only in the
        // query.
        EXPECT_EQ (request.path, "/");
        EXPECT_EQ (request.query, c.query);
    }
}

TEST_F (FirmwareListDownload, PublishedReleasesAreListedNewestFirst)
{
    const auto older = Testing::FirmwareFileBuilder (16, "4.0").withPages (4, 5).build();
    const auto newer = Testing::FirmwareFileBuilder (16, "4.1").withPages (4, 5).build();
    service.publish (16, "4.0", older);
    service.publish (16, "4.1", newer);

    FirmwareStore store;
    ASSERT_EQ (store.downloadList (16, false, false), "");
    EXPECT_EQ (store.getAvailableVersions(), juce::StringArray ({ "4.1", "4.0" }));
    // Each listed hash is the SHA-256 of the file that was published, in the same newest-first
    // order.
    EXPECT_EQ (store.entries[0].sha256, Testing::sha256Of (newer));
    EXPECT_EQ (store.entries[1].sha256, Testing::sha256Of (older));
}

TEST_F (FirmwareListDownload, FailureTextsQuoteTheFullAddress)
{
    const auto address = service.baseUrl() + "?deviceid=1";
    // Every message quotes the full request address, including the query.
    const auto invalid = "The list downloaded from " + address + " was invalid - please try again and contact support";

    struct Case { std::string reply; Testing::Delivery delivery; juce::String text; };
    const Case cases[] = {
        { "", Testing::Delivery::whole,
          "The list downloaded from " + address + " was empty - please check your internet connection" },
        { "FWLIST:" + token ("1.0").toStdString(), Testing::Delivery::emptyBody,
          "The list downloaded from " + address + " was empty - please check your internet connection" },
        { "fwlist:" + token ("1.0").toStdString(), Testing::Delivery::whole, invalid },
        { " FWLIST:" + token ("1.0").toStdString(), Testing::Delivery::whole, invalid },
        { "FWLIST:" + token ("1.0").toStdString() + ";", Testing::Delivery::whole, invalid },
        { "FWLIST:" + token ("1.0").toStdString() + ";1.1:abc", Testing::Delivery::whole, invalid },
        { "FWLIST:" + token ("1.0").toStdString(), Testing::Delivery::errorPage, invalid },
        { "FWLIST:", Testing::Delivery::whole,
          "There seems to be no firmware available for your device Tactorel - please contact support" },
        // A UTF-8 byte-order mark is passed over; alone it leaves no text.
        { "\xEF\xBB\xBF", Testing::Delivery::whole, invalid },
        { "\xEF\xBB\xBF" "FWLIST:" + token ("1.0").toStdString(), Testing::Delivery::whole, {} },
    };
    for (const auto& c : cases)
    {
        service.setListReply (1, c.reply);
        service.setDelivery ("/", c.delivery);

        FirmwareStore store;
        // A stale entry is planted first; the failure cases check that `downloadList` does not
        // keep earlier entries.
        store.entries.add ({}); // an earlier list must not survive a failed request
        EXPECT_EQ (store.downloadList (1, false, false), c.text) << c.reply;
        // The model is stored from the request even when the reply is refused.
        EXPECT_EQ (store.model, 1);
    }
}

TEST_F (FirmwareListDownload, NoFirmwareTextNamesTheModel)
{
    struct Case { int model; const char* text; };
    const Case cases[] = {
        { 16, "There seems to be no firmware available for your device Ostrel II - please contact support" },
        { 0, "There seems to be no firmware available for your device Invalid - please contact support" },
    };
    for (const auto& c : cases)
    {
        service.setListReply (c.model, "FWLIST:");
        FirmwareStore store;
        EXPECT_EQ (store.downloadList (c.model, false, false), c.text);
        EXPECT_TRUE (store.entries.isEmpty());
    }
}

TEST_F (FirmwareListDownload, RefusedConnectionCannotDownload)
{
    const Testing::ScopedServiceUrl nowhere (Testing::FirmwareService::refusedBaseUrl());
    FirmwareStore store;
    store.entries.add ({});
    EXPECT_EQ (store.downloadList (16, true, false),
               "Unable to download list from " + Testing::FirmwareService::refusedBaseUrl()
                   + "?deviceid=16&beta=1 - please check your internet connection");
    // A refused connection clears the earlier list and still stores the requested model.
    EXPECT_TRUE (store.entries.isEmpty());
    EXPECT_EQ (store.model, 16);
}

TEST_F (FirmwareListDownload, BadTokenAfterGoodOneFailsButKeepsWhatWasTaken)
{
    service.setListReply (1, ("FWLIST:" + token ("1.0") + ";garbage").toStdString());
    FirmwareStore store;
    EXPECT_TRUE (store.downloadList (1, false, false).endsWith (" was invalid - please try again and contact support"));
    // As with `parseList`, the token taken before the bad one remains in the list.
    EXPECT_EQ (store.getAvailableVersions(), juce::StringArray ({ "1.0" }));
}

TEST_F (FirmwareListDownload, ReplyOfUnknownLengthIsReadWhole)
{
    juce::StringArray tokens;
    // Minor numbers 0 to 99 give 100 tokens; the newest after sorting is 1.99.
    for (int minor = 0; minor < 100; ++minor) // about 7 kB: several chunks
        tokens.add (token ("1." + juce::String (minor)));
    service.setListReply (1, ("FWLIST:" + tokens.joinIntoString (";")).toStdString());
    service.setDelivery ("/", Testing::Delivery::unknownLength);

    FirmwareStore store;
    EXPECT_EQ (store.downloadList (1, false, false), "");
    EXPECT_EQ (store.entries.size(), 100);
    EXPECT_EQ (store.entries[0].version.text, "1.99");
}

TEST_F (FirmwareListDownload, FiveRedirectsAreFollowedSixAreNot)
{
    service.setListReply (1, ("FWLIST:" + token ("1.0")).toStdString());

    service.setRedirects ("/", 5);
    FirmwareStore store;
    EXPECT_EQ (store.downloadList (1, false, false), "");
    EXPECT_EQ (store.entries.size(), 1);
    // Following five redirects makes six requests, and the last one still carries the original
    // query.
    EXPECT_EQ (service.requests().size(), 6u);
    EXPECT_EQ (service.requests().back().query, "deviceid=1");

    service.setRedirects ("/", 6);
    // A sixth redirect is not followed, and that is reported as a connection failure, not as an
    // invalid list.
    EXPECT_EQ (store.downloadList (1, false, false),
               "Unable to download list from " + service.baseUrl() + "?deviceid=1 - please check your internet connection");
    EXPECT_TRUE (store.entries.isEmpty());
}

TEST_F (FirmwareListDownload, OversizedReplyIsRefusedUnparsed)
{
    // A reply beyond any real list (over a megabyte) is not read to its end.
    std::string reply = "FWLIST:" + token ("1.0").toStdString();
    // Tokens are added until the reply is just over one mebibyte.
    while (reply.size() <= 1024 * 1024)
        reply += ";" + token ("1.0").toStdString();
    service.setListReply (1, reply);

    FirmwareStore store;
    EXPECT_TRUE (store.downloadList (1, false, false).endsWith (" was invalid - please try again and contact support"));
    // Unlike a bad token after good ones, an oversized reply leaves no entries, because it is
    // refused before parsing.
    EXPECT_TRUE (store.entries.isEmpty());
}
