#pragma once

// Start and end of the protobuf runtime for the version-server messages.
class ProtobufHelper
{
public:
    ProtobufHelper() = delete;

    // Checks that the protobuf library matches the headers the messages were
    // generated against; a mismatch ends the process inside the library.
    static void initialize();
    // Releases what the protobuf runtime holds; call once, at the very end.
    static void shutdown();
};
