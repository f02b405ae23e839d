// The generated udev rules grant the seat's user access to exactly the accepted USB ids, and the
// text that tells a user without them what to do names the real file and README section.
#include "engine/Settings.h"
#include "engine/upgrader/FirmwareUpgrader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

namespace
{
    TEST (UdevRulesTest, EveryAcceptedUsbIdGetsTheUaccessTagAndNothingElseDoes)
    {
        // If the rules file at BREVALT_UDEV_RULES_FILE cannot be opened, the test stops here.
        std::ifstream rules (BREVALT_UDEV_RULES_FILE);
        ASSERT_TRUE (rules.good()) << BREVALT_UDEV_RULES_FILE;

        // The pattern anchors the whole line and allows only four lowercase hex digits per id, so
        // an extra key, uppercase hex or reordered fields fail at the regex_match.
        const std::regex rule (R"re(^SUBSYSTEM=="usb", ENV\{DEVTYPE\}=="usb_device", )re"
                               R"re(ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess"$)re");
        std::set<std::pair<std::string, std::string>> granted;
        std::string line;
        while (std::getline (rules, line))
        {
            // Blank lines and comment lines are skipped, and every other line must be a rule in
            // exactly this form.
            if (line.empty() || line[0] == '#')
                continue;
            std::smatch match;
            ASSERT_TRUE (std::regex_match (line, match, rule)) << line;
            // The set collapses a duplicated rule into one pair.
            granted.emplace (match[1], match[2]);
        }

        std::set<std::pair<std::string, std::string>> expected;
        for (const auto& id : Brevalt::Settings::supportedUsbDevices())
        {
            char vendor[8], product[8];
            // "%04x" gives lowercase, zero-padded text, e.g. 0x1a2 becomes "01a2", matching the
            // form the regex captures.
            std::snprintf (vendor, sizeof (vendor), "%04x", id.vendorId);
            std::snprintf (product, sizeof (product), "%04x", id.productId);
            expected.emplace (vendor, product);
        }
        EXPECT_EQ (granted, expected);
        // Besides equality, the size pins five distinct pairs, so both lists shrinking together
        // still fails.
        EXPECT_EQ (granted.size(), 5u);
    }

    TEST (UdevRulesTest, AccessTextNamesTheGeneratedFileAndTheReadmeSectionThatInstallsIt)
    {
        const juce::File rules (BREVALT_UDEV_RULES_FILE);
        EXPECT_EQ (Brevalt::Settings::udevRulesFileName(), rules.getFileName());

        const auto text = Brevalt::FirmwareUpgrader::usbAccessDeniedText();
        // The spaces around the name require it to appear as a whole word in the text.
        EXPECT_TRUE (text.contains (" " + rules.getFileName() + " ")) << text;

        const juce::String section = "USB access on Linux (udev rules)";
        EXPECT_TRUE (text.contains ("README section \"" + section + "\"")) << text;
        juce::StringArray readme;
        juce::File (BREVALT_README_FILE).readLines (readme);
        EXPECT_TRUE (readme.contains ("## " + section));
        // indexOf gives -1 when a line is absent; the heading is checked at 578, so a missing
        // install line gives -1 below the heading's index and fails this check.
        EXPECT_GE (readme.indexOf ("    sudo install -m 644 build/<dir>/" + rules.getFileName() + " /etc/udev/rules.d/"),
                   readme.indexOf ("## " + section));
    }
}
