#pragma once

#include <exception>
#include <string>

// The one exception type of the update engine: thrown by the cryptographic
// wrapper for every failed library call, caught by its callers.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(const char* message);
    explicit crypt_exception(const std::string& message);
    virtual ~crypt_exception();

    const char* what() const noexcept override;

private:
    std::string m_message;
};
