#pragma once
// A transfer's notification window that passes every notification on but the finish, which
// goes nowhere: a finish lost on its way, as a defect anywhere between the engine and the
// component's event would lose it.

#include <atomic>
#include <cstdint>
#include <string>

#include "transfer/protocoldata.h"

class FinishLosingWindow final : public ProtocolNotifyWindow {
public:
    explicit FinishLosingWindow(ProtocolNotifyWindow& inner) : m_inner(inner) {}
    std::intptr_t Send(ProtocolNotification notification, std::intptr_t arg,
                       std::string* text) override {
        return m_inner.Send(notification, arg, text);
    }
    void Post(ProtocolNotification notification, std::intptr_t arg) override {
        if (notification == pnFinish)
            lost = true;
        else
            m_inner.Post(notification, arg);
    }
    std::atomic<bool> lost{false};

private:
    ProtocolNotifyWindow& m_inner;
};
