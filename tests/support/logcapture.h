// A log sink that keeps every entry's message while it lives, for tests that
// check what the patch engine reported.
#ifndef TESTS_SUPPORT_LOGCAPTURE_H
#define TESTS_SUPPORT_LOGCAPTURE_H

#include "log.h"

#include <string>
#include <vector>

class LogCapture : public LogBase {
public:
    void Flush() override {}
    void OnBroadcast(u64) override {}
    void WriteEntry(const std::string& message, int level, const std::string&, u64, const std::string&,
                    const std::string&) override
    {
        messages.push_back(message);
        levels.push_back(level);
    }

    bool Contains(const std::string& message) const
    {
        for (const std::string& m : messages) {
            if (m == message)
                return true;
        }
        return false;
    }

    std::vector<std::string> messages;
    std::vector<int> levels;
};

#endif
