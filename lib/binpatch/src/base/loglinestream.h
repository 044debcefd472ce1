// Stack object through which the patch engine writes one log entry: the text
// streamed into it is passed to LogWrite when it goes out of scope.
#ifndef BINPATCH_LOGLINESTREAM_H
#define BINPATCH_LOGLINESTREAM_H

#include "log.h"

#include <sstream>
#include <string>

namespace binpatch {

class LogLineStream {
public:
    explicit LogLineStream(int level, const std::string& channel = std::string(), u64 id = 0)
        : channel_(channel), id_(id), level_(level)
    {
    }
    ~LogLineStream() { LogWrite(text_.str(), level_, channel_, id_); }

    LogLineStream(const LogLineStream&) = delete;
    LogLineStream& operator=(const LogLineStream&) = delete;

    std::stringstream& stream() { return text_; }

    template <typename T>
    LogLineStream& operator<<(const T& value)
    {
        text_ << value;
        return *this;
    }

private:
    std::string channel_;
    u64 id_;
    std::stringstream text_;
    int level_;
};

} // namespace binpatch

#endif
