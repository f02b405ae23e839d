#pragma once
// Holds the service's answer to the firmware list of a model until released (at the latest when it
// goes, or after 60 s), as a slow network does: the tool waits for it meanwhile, and what the user
// does then waits in the tool's X connection.
#include "tests/service/FirmwareService.h"

#include <memory>

namespace Brevalt::Testing
{
    class HeldListRequest
    {
    public:
        HeldListRequest (FirmwareService& service, int model);
        ~HeldListRequest();

        HeldListRequest (const HeldListRequest&) = delete;
        HeldListRequest& operator= (const HeldListRequest&) = delete;

        // Once the tool has asked for the list (false when it did not within 30 s).
        bool waitUntilAsked();
        void release();

    private:
        struct State;
        FirmwareService& service;
        std::shared_ptr<State> state;
    };
}
