#pragma once

// Thin wrapper over LibTomCrypt (LibTomMath as big-number back end): RSA-PSS
// verification with SHA-1 against the built-in public key, and the matching
// key-management and signing helpers. Every failed library call throws
// crypt_exception.

#include <cstddef>
#include <tomcrypt.h>

#include "crypt_exception.h"

// Size of the built-in key block and of every key file.
constexpr unsigned long CRYPT_PUBLIC_KEY_SIZE = 2048;

// The built-in verification key: a DER-encoded RSA public key, zero-filled up
// to CRYPT_PUBLIC_KEY_SIZE. Generated at build time from the configured key.
extern const unsigned char crypt_public_key[CRYPT_PUBLIC_KEY_SIZE];
// Number of DER bytes at the start of crypt_public_key.
extern const unsigned long crypt_public_key_der_length;

// Table indices of SHA-1 and of the "sprng" generator, set by crypt_init().
extern int crypt_hash_idx;
extern int crypt_prng_idx;

// Registers the generator and the hash, selects LibTomMath; throws on failure.
void crypt_init();

// Returns when err is CRYPT_OK, throws "<what>: <library text>" otherwise.
void crypt_check(const char* what, int err);

void crypt_import_key(rsa_key* key, const unsigned char* data, unsigned long length);

// SHA-1 over the message, then RSA-PSS (salt 8) verification. True exactly
// when the signature is valid; a malformed signature throws.
bool crypt_verify(rsa_key* key, const unsigned char* message, unsigned long messageLength,
                  const unsigned char* signature, unsigned long signatureLength);

// SHA-512 over the message into digest (64 bytes). Needs no crypt_init.
void crypt_sha512(const unsigned char* message, unsigned long messageLength,
                  unsigned char digest[64]);

// Counterpart of crypt_verify. signatureLength: buffer size in, signature size out.
void crypt_sign(rsa_key* key, const unsigned char* message, unsigned long messageLength,
                unsigned char* signature, unsigned long* signatureLength);

// A new 1024-bit key pair with public exponent 65537.
void crypt_make_key(rsa_key* key);

// Writes the key (type PK_PUBLIC or PK_PRIVATE) as a 2048-byte file: DER, then zeros.
void crypt_export_key(rsa_key* key, int type, const char* path);

// Reads at most 2048 bytes of a key file and imports them.
void crypt_load_key(rsa_key* key, const char* path);

// Reads a whole file into *data (grown with realloc; the caller frees it).
void crypt_read_file(const char* path, void** data, size_t* length);

void crypt_write_file(const char* path, const char* data, long length);
