/*
 * Holds the server's thread inside its request observer until released: the observer marks the
 * list request as asked, wakes waitUntilAsked, then blocks up to 60 s on the released flag, which
 * release and the destructor set.
 */
#include "tests/service/HeldListRequest.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace Brevalt::Testing
{
    struct HeldListRequest::State
    {
        std::mutex lock;
        std::condition_variable changed;
        bool asked = false, released = false;
    };

    HeldListRequest::HeldListRequest (FirmwareService& s, int model)
        : service (s), state (std::make_shared<State>())
    {
        // For model 3 this is "deviceid=3", so a request for "deviceid=3&beta=1" is not held.
        const auto query = "deviceid=" + std::to_string (model);
        service.setRequestObserver ([state = state, query] (const RecordedRequest& r) {
            if (r.path != "/" || r.query != query)
                return;
            std::unique_lock<std::mutex> l (state->lock);
            state->asked = true;
            state->changed.notify_all();
            state->changed.wait_for (l, std::chrono::seconds (60), [&] { return state->released; });
        });
    }

    HeldListRequest::~HeldListRequest()
    {
        // Released before the observer is cleared, so a server thread still blocked in it wakes.
        release();
        service.setRequestObserver (nullptr);
    }

    bool HeldListRequest::waitUntilAsked()
    {
        std::unique_lock<std::mutex> l (state->lock);
        return state->changed.wait_for (l, std::chrono::seconds (30), [&] { return state->asked; });
    }

    void HeldListRequest::release()
    {
        std::lock_guard<std::mutex> l (state->lock);
        state->released = true;
        state->changed.notify_all();
    }
}
