#pragma once
// Holds the service's answer to a request until released (at the latest when the hold goes, or
// after 60 s), as a slow network does: the tool waits for it meanwhile, and what the user does then
// waits in the tool's X connection.
#include "tests/service/FirmwareService.h"

#include <memory>
#include <string>

namespace Brevalt::Testing
{
    class HeldRequest
    {
    public:
        // Every request for this path (with exactly this query, when one is given).
        HeldRequest (FirmwareService& service, std::string path, std::string query = {});
        ~HeldRequest();

        HeldRequest (const HeldRequest&) = delete;
        HeldRequest& operator= (const HeldRequest&) = delete;

        // Once the tool has asked (false when it did not within two minutes: an update on a loaded
        // machine takes long before it asks for its file or sends its report).
        bool waitUntilAsked();
        // Whether the tool has asked by now.
        bool asked() const;
        void release();

    private:
        struct State;
        FirmwareService& service;
        std::shared_ptr<State> state;
    };

    // The firmware list of a model.
    class HeldListRequest : public HeldRequest
    {
    public:
        HeldListRequest (FirmwareService& service, int model) : HeldRequest (service, "/", "deviceid=" + std::to_string (model)) {}
    };
}
