/*
 * Tests the settings: base addresses that environment variables may override, and build-time
 * values whose shape other code relies on.
 */
#include "engine/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace Brevalt;

TEST (Settings, AddressesComeFromTheEnvironmentWhenSet)
{
    ::unsetenv ("BREVALT_FIRMWARE_SERVICE_URL");
    ::unsetenv ("BREVALT_WEBSITE_URL");
    const auto builtInService = Settings::firmwareServiceBaseUrl();
    const auto builtInSite = Settings::makerWebSiteBaseUrl();
    EXPECT_TRUE (builtInService.startsWith ("https://")) << builtInService;
    EXPECT_TRUE (builtInService.endsWithChar ('/'));
    EXPECT_TRUE (builtInSite.endsWithChar ('/'));

    ::setenv ("BREVALT_FIRMWARE_SERVICE_URL", "http://127.0.0.1:8123/fw", 1);
    ::setenv ("BREVALT_WEBSITE_URL", "http://127.0.0.1:8124/", 1);
    // An override without a trailing slash gains one. Reading again after unsetting gives the
    // built-in value back, so nothing is cached.
    EXPECT_EQ (Settings::firmwareServiceBaseUrl(), "http://127.0.0.1:8123/fw/");
    EXPECT_EQ (Settings::makerWebSiteBaseUrl(), "http://127.0.0.1:8124/");

    ::unsetenv ("BREVALT_FIRMWARE_SERVICE_URL");
    ::unsetenv ("BREVALT_WEBSITE_URL");
    EXPECT_EQ (Settings::firmwareServiceBaseUrl(), builtInService);
}

TEST (Settings, BuildValuesHaveTheirRequiredShape)
{
    for (const auto& text : { Settings::usageReportAccessName(), Settings::usageReportAccessValue() })
    {
        EXPECT_EQ (text.length(), 28);
        EXPECT_TRUE (text.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
    }

    // Five distinct vendor and product pairs are expected, so a duplicate entry shrinks the set
    // and fails.
    std::set<std::pair<int, int>> pairs;
    for (const auto& id : Settings::supportedUsbDevices())
        pairs.insert ({ id.vendorId, id.productId });
    EXPECT_EQ (pairs.size(), 5u) << "each accepted USB id occurs once";

    for (auto byte : Settings::sysExManufacturerId())
        EXPECT_LT (byte, 0x80) << "system-exclusive data bytes are 7-bit";
}
