/*
 * Checks the model-code helpers: only codes 1 and 16 name a model, and every other code, whether
 * zero, negative or a neighbour of a valid one, falls to the invalid name and identifier.
 */
#include "engine/firmware/DeviceModel.h"

#include <gtest/gtest.h>

using namespace Brevalt;

TEST (DeviceModel, NamesAndIdentifiersOfEveryCode)
{
    struct Case { int code; const char* name; const char* identifier; };
    const Case cases[] = {
        { 1, "Tactorel", "tactorel" }, { 16, "Ostrel II", "ostrel2" },
        { 0, "Invalid", "invalid" },   { 2, "Invalid", "invalid" },   { 15, "Invalid", "invalid" },
        { 17, "Invalid", "invalid" },  { -1, "Invalid", "invalid" },  { -16, "Invalid", "invalid" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (getModelName (c.code), c.name) << c.code;
        EXPECT_EQ (getModelIdentifier (c.code), c.identifier) << c.code;
    }
}

TEST (DeviceModel, ParseDeviceIdTakesIdentifiersAndDisplayNames)
{
    struct Case { const char* text; int expected; };
    // Text is trimmed first. Identifiers match in any case, while the display name matches only as
    // written or all upper-case, so 'Ostrel ii', '2' for 'II', a missing or extra part and a split
    // word all give 0.
    const Case cases[] = {
        { "Ostrel II", 16 },      { "ostrel2", 16 },         { "OSTREL2", 16 },
        { "  ostrel2\n", 16 },    { " OSTREL II ", 16 },     { "Tactorel", 1 },
        { "tactorel", 1 },        { "TACTOREL", 1 },
        { "Ostrel ii", 0 },       { "Ostrel 2", 0 },         { "ostrel", 0 },
        { "", 0 },                { "tactorel2", 0 },        { "Invalid", 0 },
        { "Tacto rel", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parseDeviceId (c.text), c.expected) << "'" << c.text << "'";
}

TEST (DeviceModel, ValidModelOrNoneKeepsOnlyTheTwoModels)
{
    EXPECT_EQ (validModelOrNone (1), 1);
    EXPECT_EQ (validModelOrNone (16), 16);
    for (int code : { 0, 2, 15, 17, -1, 256 })
        EXPECT_EQ (validModelOrNone (code), 0) << code;
}
