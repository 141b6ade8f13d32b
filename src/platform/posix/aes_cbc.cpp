// Linux: AES-CBC through nettle, shaped like the CNG calls it stands in for.
//
// nettle is loaded when a provider opens and unloaded when it closes, as CNG's provider handle
// suggests: the library decrypts its configuration once, at load, and keeps nothing of the
// cipher mapped afterwards (a general-purpose crypto library would stay resident for the
// process's life; OpenSSL's libcrypto refuses to be unloaded at all).
#include "platform/aes_cbc.h"

#include <dlfcn.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace platform {

namespace {

// The NTSTATUS values CNG answers in the same situations.
constexpr CryptStatus kSuccess = 0;
constexpr CryptStatus kInvalidHandle = static_cast<CryptStatus>(0xC0000008u);
constexpr CryptStatus kInvalidParameter = static_cast<CryptStatus>(0xC000000Du);
constexpr CryptStatus kNoMemory = static_cast<CryptStatus>(0xC0000017u);
constexpr CryptStatus kBufferTooSmall = static_cast<CryptStatus>(0xC0000023u);
constexpr CryptStatus kDataError = static_cast<CryptStatus>(0xC000003Eu);
constexpr CryptStatus kUnsuccessful = static_cast<CryptStatus>(0xC0000001u);
constexpr CryptStatus kNotFound = static_cast<CryptStatus>(0xC0000225u);
constexpr CryptStatus kInvalidBufferSize = static_cast<CryptStatus>(0xC0000206u);

constexpr std::uint32_t kBlock = 16;
// Keep the padded size and the scratch space within 32 bits.
constexpr std::uint32_t kMaxInput = UINT32_MAX - 2 * kBlock;

// The versioned name: the development link (libnettle.so) is not on users' machines.
constexpr const char kNettle[] = "libnettle.so.8";

// One AES key size's calls in nettle.
template <typename Schedule>
struct AesCalls {
    void (*set_encrypt_key)(Schedule*, const std::uint8_t*) = nullptr;
    void (*set_decrypt_key)(Schedule*, const std::uint8_t*) = nullptr;
    void (*encrypt)(const Schedule*, std::size_t, std::uint8_t*, const std::uint8_t*) = nullptr;
    void (*decrypt)(const Schedule*, std::size_t, std::uint8_t*, const std::uint8_t*) = nullptr;
};

struct Provider {
    void* nettle = nullptr;
    decltype(&nettle_cbc_encrypt) encrypt_chained = nullptr;
    decltype(&nettle_cbc_decrypt) decrypt_chained = nullptr;
    AesCalls<aes128_ctx> aes128;
    AesCalls<aes192_ctx> aes192;
    AesCalls<aes256_ctx> aes256;
    bool cbc = true;  // CNG's AES provider chains in CBC mode unless told otherwise
};

template <typename Fn>
bool Find(void* library, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    return fn != nullptr;
}

template <typename Schedule>
bool FindAes(void* library, const char* prefix, AesCalls<Schedule>& calls) {
    const std::string name = prefix;
    return Find(library, (name + "_set_encrypt_key").c_str(), calls.set_encrypt_key) &&
           Find(library, (name + "_set_decrypt_key").c_str(), calls.set_decrypt_key) &&
           Find(library, (name + "_encrypt").c_str(), calls.encrypt) &&
           Find(library, (name + "_decrypt").c_str(), calls.decrypt);
}

struct Key {
    const Provider* provider = nullptr;
    std::uint32_t size = 0;
    std::uint8_t bytes[32] = {};
};

void Wipe(void* data, std::size_t size) {
    explicit_bzero(data, size);
}

// What nettle's CBC mode calls for each run of blocks: the key schedule and its block function,
// under the one signature CBC takes.
template <typename Schedule>
struct Blocks {
    Schedule schedule;
    void (*blocks)(const Schedule*, std::size_t, std::uint8_t*, const std::uint8_t*);

    static void Run(const void* self, std::size_t length, std::uint8_t* dst,
                    const std::uint8_t* src) {
        const Blocks* bound = static_cast<const Blocks*>(self);
        bound->blocks(&bound->schedule, length, dst, src);
    }
};

// CBC over `length` bytes (whole blocks) with one key size; `chain` is the IV in and the last
// ciphertext block out.
template <typename Schedule>
void Cbc(const Provider& provider, const AesCalls<Schedule>& aes, bool encrypt,
         const std::uint8_t* key, std::uint8_t* chain, std::size_t length, std::uint8_t* dst,
         const std::uint8_t* src) {
    Blocks<Schedule> bound;
    if (encrypt) {
        aes.set_encrypt_key(&bound.schedule, key);
        bound.blocks = aes.encrypt;
        provider.encrypt_chained(&bound, Blocks<Schedule>::Run, kBlock, chain, length, dst, src);
    } else {
        aes.set_decrypt_key(&bound.schedule, key);
        bound.blocks = aes.decrypt;
        provider.decrypt_chained(&bound, Blocks<Schedule>::Run, kBlock, chain, length, dst, src);
    }
    Wipe(&bound.schedule, sizeof bound.schedule);
}

void CbcWithKey(const Key& key, bool encrypt, std::uint8_t* chain, std::size_t length,
                std::uint8_t* dst, const std::uint8_t* src) {
    const Provider& provider = *key.provider;
    switch (key.size) {
        case 16:
            Cbc(provider, provider.aes128, encrypt, key.bytes, chain, length, dst, src);
            break;
        case 24:
            Cbc(provider, provider.aes192, encrypt, key.bytes, chain, length, dst, src);
            break;
        default:
            Cbc(provider, provider.aes256, encrypt, key.bytes, chain, length, dst, src);
            break;
    }
}

// Runs one padded transformation of `input` (PKCS#7, as CNG's block padding) in a scratch buffer
// and copies the result out only when the whole call succeeded.
CryptStatus Transform(const Key& key, bool encrypt, const std::uint8_t* input,
                      std::uint32_t input_size, std::uint8_t* iv, std::uint8_t* output,
                      std::uint32_t output_size, std::uint32_t* result) {
    std::vector<std::uint8_t> scratch;
    const std::uint32_t padded = encrypt ? (input_size / kBlock + 1) * kBlock : input_size;
    try {
        scratch.resize(padded);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    std::uint8_t chain[kBlock];
    std::memcpy(chain, iv, kBlock);
    CryptStatus status = kSuccess;
    std::uint32_t written = 0;
    if (encrypt) {
        if (input_size != 0) {
            std::memcpy(scratch.data(), input, input_size);
        }
        const std::uint8_t pad = static_cast<std::uint8_t>(padded - input_size);
        std::memset(scratch.data() + input_size, pad, pad);
        CbcWithKey(key, true, chain, padded, scratch.data(), scratch.data());
        written = padded;
    } else {
        CbcWithKey(key, false, chain, input_size, scratch.data(), input);
        // The last byte tells how many bytes of padding there are, each of that value.
        const std::uint8_t pad = scratch[input_size - 1];
        std::uint8_t mismatch = static_cast<std::uint8_t>(pad == 0 || pad > kBlock);
        for (std::uint32_t i = 1; i <= kBlock; ++i) {
            const bool in_pad = i <= pad;
            mismatch |= static_cast<std::uint8_t>(in_pad & (scratch[input_size - i] != pad));
        }
        if (mismatch != 0) {
            status = kDataError;
        } else {
            written = input_size - pad;
        }
    }
    if (status == kSuccess && written > output_size) {
        status = kBufferTooSmall;
    }
    if (status == kSuccess) {
        if (written != 0) {
            std::memcpy(output, scratch.data(), written);
        }
        *result = written;
        // The chaining value for a following call: the last ciphertext block.
        std::memcpy(iv, chain, kBlock);
    }
    Wipe(scratch.data(), scratch.size());
    return status;
}

CryptStatus Crypt(CryptKey key, bool encrypt, const std::uint8_t* input, std::uint32_t input_size,
                  std::uint8_t* iv, std::uint32_t iv_size, std::uint8_t* output,
                  std::uint32_t output_size, std::uint32_t* result) {
    if (key == nullptr) {
        return kInvalidHandle;
    }
    if (result == nullptr || iv == nullptr || iv_size != kBlock ||
        (input == nullptr && input_size != 0)) {
        return kInvalidParameter;
    }
    if (!encrypt && input_size % kBlock != 0) {
        return kInvalidBufferSize;
    }
    if (input_size > kMaxInput) {
        return kInvalidBufferSize;
    }
    const std::uint32_t needed = encrypt ? (input_size / kBlock + 1) * kBlock : input_size;
    if (output == nullptr) {
        *result = needed;
        return kSuccess;
    }
    if (output_size < needed) {
        return kBufferTooSmall;
    }
    if (!encrypt && input_size == 0) {
        return kDataError;  // nothing to strip the padding from
    }
    return Transform(*static_cast<const Key*>(key), encrypt, input, input_size, iv, output,
                     output_size, result);
}

}  // namespace

CryptStatus AesOpenProvider(CryptAlgorithm* algorithm) {
    if (algorithm == nullptr) {
        return kInvalidParameter;
    }
    Provider* provider = new (std::nothrow) Provider();
    if (provider == nullptr) {
        return kNoMemory;
    }
    provider->nettle = dlopen(kNettle, RTLD_NOW | RTLD_LOCAL);
    void* nettle = provider->nettle;
    if (nettle == nullptr || !Find(nettle, "nettle_cbc_encrypt", provider->encrypt_chained) ||
        !Find(nettle, "nettle_cbc_decrypt", provider->decrypt_chained) ||
        !FindAes(nettle, "nettle_aes128", provider->aes128) ||
        !FindAes(nettle, "nettle_aes192", provider->aes192) ||
        !FindAes(nettle, "nettle_aes256", provider->aes256)) {
        if (nettle != nullptr) {
            dlclose(nettle);
        }
        delete provider;
        return kNotFound;  // as CNG answers for an algorithm it has no provider of
    }
    *algorithm = provider;
    return kSuccess;
}

CryptStatus AesSetCbcChaining(CryptAlgorithm algorithm) {
    if (algorithm == nullptr) {
        return kInvalidHandle;
    }
    static_cast<Provider*>(algorithm)->cbc = true;
    return kSuccess;
}

CryptStatus AesGenerateKey(CryptAlgorithm algorithm, const std::uint8_t* secret,
                           std::uint32_t secret_size, CryptKey* key) {
    if (algorithm == nullptr) {
        return kInvalidHandle;
    }
    const bool aes_size = secret_size == 16 || secret_size == 24 || secret_size == 32;
    if (key == nullptr || secret == nullptr || !aes_size ||
        !static_cast<Provider*>(algorithm)->cbc) {
        return kInvalidParameter;
    }
    Key* created = new (std::nothrow) Key();
    if (created == nullptr) {
        return kNoMemory;
    }
    created->provider = static_cast<const Provider*>(algorithm);
    created->size = secret_size;
    std::memcpy(created->bytes, secret, secret_size);
    *key = created;
    return kSuccess;
}

CryptStatus AesDecrypt(CryptKey key, const std::uint8_t* input, std::uint32_t input_size,
                       std::uint8_t* iv, std::uint32_t iv_size, std::uint8_t* output,
                       std::uint32_t output_size, std::uint32_t* result) {
    return Crypt(key, false, input, input_size, iv, iv_size, output, output_size, result);
}

CryptStatus AesEncrypt(CryptKey key, const std::uint8_t* input, std::uint32_t input_size,
                       std::uint8_t* iv, std::uint32_t iv_size, std::uint8_t* output,
                       std::uint32_t output_size, std::uint32_t* result) {
    return Crypt(key, true, input, input_size, iv, iv_size, output, output_size, result);
}

CryptStatus AesDestroyKey(CryptKey key) {
    if (key == nullptr) {
        return kInvalidHandle;
    }
    Key* owned = static_cast<Key*>(key);
    Wipe(owned->bytes, sizeof owned->bytes);
    delete owned;
    return kSuccess;
}

CryptStatus AesCloseProvider(CryptAlgorithm algorithm) {
    if (algorithm == nullptr) {
        return kInvalidHandle;
    }
    Provider* provider = static_cast<Provider*>(algorithm);
    dlclose(provider->nettle);
    delete provider;
    return kSuccess;
}

CryptStatus GenRandom(std::uint8_t* buffer, std::uint32_t size) {
    if (buffer == nullptr && size != 0) {
        return kInvalidParameter;
    }
    std::uint32_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(buffer + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return kUnsuccessful;
        }
        filled += static_cast<std::uint32_t>(got);
    }
    return kSuccess;
}

}  // namespace platform
