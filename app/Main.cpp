#include "app/FirmwareUpdateApplication.h"

START_JUCE_APPLICATION (FirmwareUpdateApplication)
