/*
 * Wraps LibTomCrypt calls for hashing, RSA signatures and key files, and turns their error codes
 * into exceptions through crypt_check. crypt_init must run before signing, verifying or making
 * keys, since it sets the big-number back end and the two table indices these share. Signing and
 * verifying both hash the message with SHA-1 first and use the same salt length. The file helpers
 * at the end work without the library.
 */
#include "crypt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Stays -1, which is no valid table index, until crypt_init has run; hash_memory then reports an
// error instead of hashing.
int crypt_hash_idx = -1;
int crypt_prng_idx = -1;

namespace {

// Signer and verifier must agree on this: changing it makes existing signatures fail.
constexpr unsigned long kSaltLength = 8;
constexpr size_t kChunk = 2048;

struct FileCloser
{
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The failure text is a prefix to which the path is appended. The returned pointer closes the file
// on every way out, exceptions included.
FilePtr openFile(const char* path, const char* mode, const char* failure)
{
    FilePtr f(fopen(path, mode));
    if (!f)
        throw crypt_exception(std::string(failure) + path);
    return f;
}

const char kCannotRead[] = "Cannot open file for reading: ";
const char kCannotWrite[] = "Cannot open file for writing: ";

} // namespace

void crypt_init()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sha1");
    // RSA operations and key import do their arithmetic through this table, so it must be set
    // before the first of them.
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    crypt_hash_idx = find_hash("sha1");
    crypt_prng_idx = find_prng("sprng");
}

void crypt_check(const char* what, int err)
{
    if (err == CRYPT_OK)
        return;
    throw crypt_exception(std::string(what) + ": " + error_to_string(err));
}

void crypt_import_key(rsa_key* key, const unsigned char* data, unsigned long length)
{
    // The library aborts the process on empty input; refuse it here instead.
    if (!data || length == 0)
        crypt_check("rsa_import", CRYPT_INVALID_ARG);
    crypt_check("rsa_import", rsa_import(data, length, key));
}

bool crypt_verify(rsa_key* key, const unsigned char* message, unsigned long messageLength,
                  const unsigned char* signature, unsigned long signatureLength)
{
    if (!message || !signature)
        crypt_check("rsa_verify_hash", CRYPT_INVALID_ARG);
    unsigned char digest[20];
    unsigned long digestLength = sizeof(digest);
    crypt_check("hash_memory",
                hash_memory(crypt_hash_idx, message, messageLength, digest, &digestLength));
    // The return code tells whether the check could be carried out, status whether the signature
    // matches. A mismatch therefore returns false, while an error code throws.
    int status = 0;
    crypt_check("rsa_verify_hash",
                rsa_verify_hash_ex(signature, signatureLength, digest, digestLength,
                                   LTC_PKCS_1_PSS, crypt_hash_idx, kSaltLength, &status, key));
    return status == 1;
}

void crypt_sha512(const unsigned char* message, unsigned long messageLength,
                  unsigned char digest[64])
{
    // An empty message may come with no buffer at all.
    static const unsigned char kNothing = 0;
    // Calls the SHA-512 functions directly instead of through the hash table, which is why no
    // registration is needed.
    hash_state state;
    crypt_check("sha512_init", sha512_init(&state));
    crypt_check("sha512_process", sha512_process(&state, message ? message : &kNothing, messageLength));
    crypt_check("sha512_done", sha512_done(&state, digest));
}

void crypt_sign(rsa_key* key, const unsigned char* message, unsigned long messageLength,
                unsigned char* signature, unsigned long* signatureLength)
{
    unsigned char digest[20];
    unsigned long digestLength = sizeof(digest);
    crypt_check("hash_memory",
                hash_memory(crypt_hash_idx, message, messageLength, digest, &digestLength));
    prng_state prng; // "sprng" reads system entropy and keeps no state
    memset(&prng, 0, sizeof(prng));
    crypt_check("rsa_sign_hash",
                rsa_sign_hash_ex(digest, digestLength, signature, signatureLength,
                                 LTC_PKCS_1_PSS, &prng, crypt_prng_idx, crypt_hash_idx,
                                 kSaltLength, key));
}

void crypt_make_key(rsa_key* key)
{
    prng_state prng;
    memset(&prng, 0, sizeof(prng));
    // The size is given in bytes: 128 * 8 = 1024 bits.
    crypt_check("rsa_make_key", rsa_make_key(&prng, crypt_prng_idx, 128, 65537, key));
}

void crypt_export_key(rsa_key* key, int type, const char* path)
{
    unsigned char buffer[CRYPT_PUBLIC_KEY_SIZE];
    // Zeroed because the whole buffer is written below: the bytes after the DER data must be
    // zeros, not leftovers from the stack.
    memset(buffer, 0, sizeof(buffer));
    unsigned long length = sizeof(buffer);
    crypt_check("rsa_export", rsa_export(buffer, &length, type, key));
    FilePtr f = openFile(path, "wb", kCannotWrite);
    if (fwrite(buffer, 1, sizeof(buffer), f.get()) != sizeof(buffer))
        throw crypt_exception(std::string("Cannot write file: ") + path);
}

void crypt_load_key(rsa_key* key, const char* path)
{
    unsigned char buffer[CRYPT_PUBLIC_KEY_SIZE];
    size_t length = 0;
    // A file that cannot be opened leaves length at 0, which crypt_import_key reports as an
    // invalid argument to rsa_import.
    if (FILE* f = fopen(path, "rb")) {
        length = fread(buffer, 1, sizeof(buffer), f);
        fclose(f);
    }
    crypt_import_key(key, buffer, static_cast<unsigned long>(length));
}

void crypt_read_file(const char* path, void** data, size_t* length)
{
    *length = 0;
    FilePtr f = openFile(path, "rb", kCannotRead);
    // Before each pass the block grows to the bytes read so far plus 2048. A 5000-byte file takes
    // three passes (2048, 2048, 904); one of exactly 4096 bytes also takes three, as the end shows
    // only when a read comes up short. *data must be null or a malloc block on entry.
    while (!feof(f.get()) && !ferror(f.get())) {
        void* grown = realloc(*data, *length + kChunk);
        // A failed realloc leaves the old block valid and still in *data, so the caller has to
        // free it after an exception too.
        if (!grown)
            throw crypt_exception(std::string("Out of memory reading: ") + path);
        *data = grown;
        *length += fread(static_cast<unsigned char*>(*data) + *length, 1, kChunk, f.get());
    }
    if (ferror(f.get()))
        throw crypt_exception(std::string("Cannot read file: ") + path);
}

void crypt_write_file(const char* path, const char* data, long length)
{
    FilePtr f = openFile(path, "wb", kCannotWrite);
    // A zero or negative length writes nothing, but the file has already been created or emptied
    // by the open.
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (n > 0 && fwrite(data, 1, n, f.get()) != n)
        throw crypt_exception(std::string("Cannot write file: ") + path);
}
