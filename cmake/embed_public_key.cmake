# Turns the DER file of the RSA public key into a C++ source that defines the
# 2048-byte key block: the DER bytes, then zeros.
# Run as: cmake -DIN=<der file> -DOUT=<cpp file> -P embed_public_key.cmake
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "Public key file not found: ${IN}")
endif()
file(SIZE "${IN}" key_size)
if(key_size EQUAL 0 OR key_size GREATER 2048)
  message(FATAL_ERROR "Public key file ${IN} has ${key_size} bytes; 1 to 2048 expected")
endif()
file(READ "${IN}" key_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," key_bytes "${key_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
       key_bytes "${key_bytes}")
set(content "// Generated from ${IN} at build time; do not edit.
#include \"crypt.h\"

// The DER bytes of the key; the rest of the block stays zero.
const unsigned char crypt_public_key[CRYPT_PUBLIC_KEY_SIZE] = {
    ${key_bytes}
};
const unsigned long crypt_public_key_der_length = ${key_size};
")
# Rewrite only on change, so that an unchanged key does not rebuild the library.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
