// Writes the fuzzers' generated seeds into a folder: valid firmware files and each kind of damage,
// a list naming them, and their file names.
#include "tests/fw/FirmwareFileBuilder.h"

#include <iostream>

int main (int argc, char** argv)
{
    using namespace Brevalt::Testing;

    // Exits with 2 on a wrong argument count and with 1 when a folder cannot be created.
    if (argc != 2)
    {
        std::cerr << "usage: " << argv[0] << " FOLDER\n";
        return 2;
    }

    const auto root = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    const auto validation = root.getChildFile ("validation");
    const auto list = root.getChildFile ("list");
    const auto names = root.getChildFile ("file-name");
    for (const auto& folder : { validation, list, names })
        if (! folder.createDirectory())
            return 1;

    // Three builders with different models, version texts and page sets, each a valid file.
    const FirmwareFileBuilder builders[] = {
        FirmwareFileBuilder (1, "4.1").withPage (4),
        FirmwareFileBuilder (16, "3.2-beta").withPages (4, 6),
        FirmwareFileBuilder (1, "0.1-alpha").withPage (0x80000007).withPage (5),
    };

    juce::StringArray tokens;
    int n = 0;
    for (const auto& builder : builders)
    {
        const auto bytes = builder.build();
        // Each builder yields a seed file, a name seed and a "version:hash" token for the list
        // seed.
        validation.getChildFile ("valid-" + juce::String (n++)).replaceWithData (bytes.getData(), bytes.getSize());
        names.getChildFile ("name-" + juce::String (n)).replaceWithText (builder.fileName());
        tokens.add (builder.versionText() + ":" + sha256Of (bytes));
    }

    // Every damage kind is applied to this same two-page file, giving one seed per kind named
    // after its damage.
    const auto twoPages = builders[1].build();
    for (const auto damage : allDamages())
    {
        const auto bytes = damaged (twoPages, damage);
        validation.getChildFile (nameOf (damage)).replaceWithData (bytes.getData(), bytes.getSize());
    }

    // The list seed is the FWLIST: prefix followed by the tokens joined with semicolons.
    list.getChildFile ("generated").replaceWithText ("FWLIST:" + tokens.joinIntoString (";"));
    return 0;
}
