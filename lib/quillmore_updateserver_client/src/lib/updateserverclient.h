#pragma once

#include <string>

#include "versionsresult.h"

namespace com::quillmore::update {
class Versions;
}

// Result codes of parseVersions.
enum ParseVersionsCode {
    PARSE_VERSIONS_OK = 0,
    PARSE_VERSIONS_NO_DATA = 1,
    PARSE_VERSIONS_INVALID = 2,
};

// The version server's built-in URL; one GET of it returns every channel.
void getUpdateServerUrl(std::string& url);

// Decodes a serialized Versions message of size bytes at data into out.
// Returns 0 when parsed, 1 when data is null, 2 when the bytes are no valid
// Versions message (malformed, or a required field missing anywhere); out is
// left untouched unless the result is 0.
int parseVersions(const void* data, int size, VersionsResult& out);

// Appends the message's channels to out (first occurrence of a name wins).
void fillVersionsResult(const com::quillmore::update::Versions& message, VersionsResult& out);
