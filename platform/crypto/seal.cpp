/*
 * Seals secrets at rest with AES-256-GCM through OpenSSL EVP. sealSecret draws a 12-byte nonce,
 * encrypts, reads the 16-byte tag and stores prefix plus base64 of nonce, ciphertext and tag.
 * openSecret splits that layout back apart and sets the expected tag before the final call that
 * verifies it. Values without the prefix pass through untouched. Each call owns its cipher context
 * through a unique_ptr, so every early error return frees it.
 */
#include "platform/crypto/crypto.hpp"

#include "internal/base/random.hpp"

#include <openssl/evp.h>

#include <memory>

namespace wm::crypto {

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

bool isSealed(std::string_view stored) { return stored.starts_with(kSealPrefix); }

Result<std::string> sealSecret(std::string_view key, std::string_view plaintext) {
  if (key.size() != kSealKeySize) return makeError("seal: key must be 32 bytes");
  std::string nonce(kNonceSize, '\0');
  if (!random::fill(nonce.data(), nonce.size())) return makeError("seal: random source failed");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return makeError("seal: out of memory");
  // GCM produces exactly one ciphertext byte per plaintext byte, so ct is sized to the plaintext.
  std::string ct(plaintext.size(), '\0');
  int len = 0, fin = 0;
  // The cipher is chosen first with no key, so the IV length can be set to 12 before key and nonce
  // are supplied in the second init.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u8(ct), &len, u8(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u8(ct) + len, &fin) != 1)
    return makeError("seal: encryption failed");
  std::string tag(kTagSize, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1)
    return makeError("seal: encryption failed");
  // For a 16-byte secret the body is 12 + 16 + 16 = 44 bytes, which is 60 base64 characters after
  // the 7-character prefix.
  return std::string(kSealPrefix) + base64Encode(nonce + ct + tag);
}

Result<std::string> openSecret(std::string_view key, std::string_view stored) {
  // The plaintext test comes before the key-length check, so legacy values read even with a key of
  // the wrong size.
  if (!isSealed(stored)) return std::string(stored);
  if (key.size() != kSealKeySize) return makeError("open: key must be 32 bytes");
  auto raw = base64Decode(stored.substr(kSealPrefix.size()));
  // 28 bytes is the nonce plus the tag, exactly what an empty plaintext seals to. Anything
  // shorter, or text that is not strict base64, is refused here.
  if (!raw || raw->size() < static_cast<size_t>(kNonceSize + kTagSize))
    return makeError("open: malformed sealed value");
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonceSize);
  std::string_view ct = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  // The tag is copied into a mutable string because the control call takes a non-const pointer.
  std::string tag(all.substr(all.size() - kTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return makeError("open: out of memory");
  std::string pt(ct.size(), '\0');
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), u8(pt), &len, u8(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return makeError("open: decryption failed");
  // A failed tag check cannot tell altered data from a wrong key, hence one message for both.
  if (EVP_DecryptFinal_ex(ctx.get(), u8(pt) + len, &fin) != 1)
    return makeError("open: sealed value was altered or the key is wrong");
  pt.resize(static_cast<size_t>(len + fin));
  return pt;
}

}  // namespace wm::crypto
