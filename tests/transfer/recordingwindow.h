#pragma once
// A notification sink for tests of the frame and the file source without a component:
// it records what the engine sends and posts, and answers next-file requests with a name
// given beforehand.

#include <string>
#include <utility>
#include <vector>

#include "transfer/protocoldata.h"

class RecordingWindow final : public ProtocolNotifyWindow {
public:
    std::intptr_t Send(ProtocolNotification notification, std::intptr_t arg, std::string* text) override {
        sent.emplace_back(notification, arg);
        if (notification == pnNextFile && !nextFile.empty()) {
            if (text)
                *text = nextFile;
            return 1;
        }
        return 0;
    }
    void Post(ProtocolNotification notification, std::intptr_t arg) override {
        posted.emplace_back(notification, arg);
    }
    std::vector<std::intptr_t> Args(ProtocolNotification notification) const {
        std::vector<std::intptr_t> args;
        for (const auto& [n, arg] : sent)
            if (n == notification)
                args.push_back(arg);
        return args;
    }

    std::vector<std::pair<ProtocolNotification, std::intptr_t>> sent;
    std::vector<std::pair<ProtocolNotification, std::intptr_t>> posted;
    std::string nextFile;
};
