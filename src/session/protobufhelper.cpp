#include "protobufhelper.h"

#include <google/protobuf/stubs/common.h>

void ProtobufHelper::initialize()
{
    // The check compares against the version of the headers in use at build
    // time; fixed numbers would not match the distribution's runtime.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

void ProtobufHelper::shutdown()
{
    google::protobuf::ShutdownProtobufLibrary();
}
