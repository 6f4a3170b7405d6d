/*
 * Encrypts and decrypts single-record Web Push bodies and signs and verifies ES256 tokens on P-256
 * keys held as raw bytes, through OpenSSL. makeKey turns raw keys into EVP keys; ecdh and the
 * HMAC-based expand derive a 16-byte content key and a 12-byte nonce for AES-128-GCM from the
 * shared secret, auth secret, both public keys and salt. encryptWith and decrypt run that
 * derivation from opposite sides and must put the key bytes in the same order. Each OpenSSL object
 * is held by a unique_ptr with its free function, so early error returns release it.
 */
#include "platform/webpush/webpush.hpp"

#include "platform/crypto/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

namespace wm::webpush {
namespace {

// Calls the OpenSSL free function F from a unique_ptr; being stateless, it adds no size to the
// pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Big = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Failures inside the library get errc::local; bad input from the caller is reported separately
// with errc::invalid_argument.
Error fail(std::string what) { return makeError(errc::local, "web push: " + what); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// An EVP key from raw parts; without a private key a public key only.
Result<PKey> makeKey(std::string_view privateKey, std::string_view publicKey) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  Big d;
  // The public point bytes go in as given: encryptWith, decrypt and verifyES256 check outside keys
  // with validPublicKey before they reach here, and signES256 passes the key publicKeyOf derived.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()))
    return fail("key parameters");
  if (!privateKey.empty()) {
    d.reset(BN_bin2bn(bytes(privateKey), static_cast<int>(privateKey.size()), nullptr));
    if (!d || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) return fail("key parameters");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // With no private key only the public part is imported; otherwise the full key pair.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, privateKey.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                        params.get()) <= 0)
    return fail("unusable key");
  return PKey(raw);
}

Result<std::string> ecdh(const KeyPair& own, std::string_view peerPublic) {
  WM_TRY(PKey mine, makeKey(own.privateKey, own.publicKey));
  WM_TRY(PKey peer, makeKey({}, peerPublic));
  PKeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  size_t len = 0;
  // The first derive call with a null buffer only asks for the secret's length; the second fills
  // it, and the string is then trimmed to what was written.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
    return fail("key agreement");
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0)
    return fail("key agreement");
  out.resize(len);
  return out;
}

// HKDF-Expand for one block (up to 32 bytes): HMAC(prk, info || 0x01).
std::string expand(std::string_view prk, std::string info, std::size_t len) {
  // info is taken by value so the counter byte does not touch the caller's string; the HMAC gives
  // 32 bytes, so a len above 32 still yields only 32.
  info.push_back('\x01');
  return crypto::hmacSha256(prk, info).substr(0, len);
}

}  // namespace

bool validPublicKey(std::string_view publicKey) {
  // Length and the leading 0x04 are checked first, so a 33-byte compressed point is refused even
  // though OpenSSL could parse it; the on-curve test then refuses coordinates that parse but lie
  // off P-256.
  if (publicKey.size() != kPublicKeySize || publicKey[0] != '\x04') return false;
  Group g = p256();
  if (!g) return false;
  Point p(EC_POINT_new(g.get()));
  return p && EC_POINT_oct2point(g.get(), p.get(), bytes(publicKey), publicKey.size(), nullptr) == 1 &&
         EC_POINT_is_on_curve(g.get(), p.get(), nullptr) == 1;
}

Result<std::string> publicKeyOf(std::string_view privateKey) {
  if (privateKey.size() != kPrivateKeySize) return makeError(errc::invalid_argument, "web push: a private key has 32 bytes");
  Group g = p256();
  Big d(BN_bin2bn(bytes(privateKey), static_cast<int>(privateKey.size()), nullptr));
  if (!g || !d) return fail("key");
  // The scalar must be in 1..n-1, n being the group order; zero and n or above are refused as
  // invalid arguments.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g.get())) >= 0)
    return makeError(errc::invalid_argument, "web push: not a P-256 private key");
  Point p(EC_POINT_new(g.get()));
  // With no point given, EC_POINT_mul computes the generator times d.
  if (!p || EC_POINT_mul(g.get(), p.get(), d.get(), nullptr, nullptr, nullptr) != 1) return fail("key");
  std::string out(kPublicKeySize, '\0');
  if (EC_POINT_point2oct(g.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr) != kPublicKeySize)
    return fail("key");
  return out;
}

Result<KeyPair> generateKeyPair() {
  // A random scalar is retried, at most eight times, only when publicKeyOf refuses it; a failing
  // random source ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string d(kPrivateKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(d.data()), static_cast<int>(d.size())) != 1)
      return fail("random numbers");
    auto pub = publicKeyOf(d);
    if (pub) return KeyPair{std::move(d), std::move(*pub)};
  }
  return fail("no key");
}

Result<std::string> encryptWith(std::string_view plaintext, std::string_view uaPublic,
                                std::string_view authSecret, const KeyPair& ephemeral,
                                std::string_view salt) {
  // All input is checked before key work; the plaintext limit of 4079 bytes keeps plaintext,
  // delimiter and 16-byte tag within the 4096-byte record.
  if (!validPublicKey(uaPublic)) return makeError(errc::invalid_argument, "web push: bad p256dh key");
  if (authSecret.size() != kAuthSecretSize) return makeError(errc::invalid_argument, "web push: bad auth secret");
  if (salt.size() != kSaltSize) return makeError(errc::invalid_argument, "web push: bad salt");
  if (plaintext.size() > kMaxPlaintext) return makeError(errc::invalid_argument, "web push: message too long");

  WM_TRY(std::string shared, ecdh(ephemeral, uaPublic));
  // IKM from the shared secret, bound to the auth secret and both keys.
  std::string prkKey = crypto::hmacSha256(authSecret, shared);
  // The NUL is appended as a char because a string built from a literal would end at an embedded
  // NUL. The receiver's key comes before the sender's; decrypt builds the same bytes from its
  // side.
  std::string keyInfo = std::string("WebPush: info") + '\0' + std::string(uaPublic) + ephemeral.publicKey;
  std::string ikm = expand(prkKey, std::move(keyInfo), 32);
  // The message salt keys the second extraction; the content key and nonce are the first 16 and 12
  // bytes of two expansions with different labels.
  std::string prk = crypto::hmacSha256(salt, ikm);
  std::string cek = expand(prk, std::string("Content-Encoding: aes128gcm") + '\0', 16);
  std::string nonce = expand(prk, std::string("Content-Encoding: nonce") + '\0', 12);

  // One record: the plaintext, the last-record delimiter, no padding.
  std::string record(plaintext);
  record.push_back('\x02');

  std::string out;
  // Header of 16 salt bytes, 4 record-size bytes, 1 key-length byte and the 65-byte key, then the
  // record and the tag: 86 + plaintext + 1 + 16 bytes.
  out.reserve(kSaltSize + 5 + kPublicKeySize + record.size() + 16);
  out += salt;
  // Record size in big-endian order: 4096 gives the bytes 00 00 10 00.
  out.push_back(static_cast<char>((kRecordSize >> 24) & 0xff));
  out.push_back(static_cast<char>((kRecordSize >> 16) & 0xff));
  out.push_back(static_cast<char>((kRecordSize >> 8) & 0xff));
  out.push_back(static_cast<char>(kRecordSize & 0xff));
  out.push_back(static_cast<char>(kPublicKeySize));
  out += ephemeral.publicKey;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string cipher(record.size(), '\0');
  int n = 0, fin = 0;
  unsigned char tag[16];
  // The IV length is set to 12 before key and nonce are given, and the tag is read only after
  // Final.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(cek), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n, bytes(record),
                        static_cast<int>(record.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
    return fail("encryption");
  cipher.resize(static_cast<std::size_t>(n + fin));
  out += cipher;
  out.append(reinterpret_cast<const char*>(tag), 16);
  return out;
}

Result<std::string> decrypt(std::string_view body, const KeyPair& ua, std::string_view authSecret) {
  // head is 16 + 5 + 65 = 86; a body needs at least 86 + 17 = 103 bytes, a one-byte record plus
  // the tag, and byte 20, the key-length byte after salt and record size, must say 65.
  constexpr std::size_t head = kSaltSize + 5 + kPublicKeySize;
  if (body.size() < head + 17 || static_cast<unsigned char>(body[20]) != kPublicKeySize)
    return makeError(errc::invalid_argument, "web push: not an aes128gcm message");
  std::string_view salt = body.substr(0, kSaltSize);
  std::string_view asPublic = body.substr(21, kPublicKeySize);
  if (!validPublicKey(asPublic)) return makeError(errc::invalid_argument, "web push: bad sender key");
  WM_TRY(std::string shared, ecdh(ua, asPublic));
  std::string prkKey = crypto::hmacSha256(authSecret, shared);
  // Same key order as encryptWith, receiver key then sender key, so both sides derive the same
  // content key and nonce.
  std::string keyInfo = std::string("WebPush: info") + '\0' + ua.publicKey + std::string(asPublic);
  std::string ikm = expand(prkKey, std::move(keyInfo), 32);
  std::string prk = crypto::hmacSha256(salt, ikm);
  std::string cek = expand(prk, std::string("Content-Encoding: aes128gcm") + '\0', 16);
  std::string nonce = expand(prk, std::string("Content-Encoding: nonce") + '\0', 12);
  // The record lies between the 86-byte header and the last 16 bytes, which are the tag.
  std::string_view record = body.substr(head, body.size() - head - 16);
  std::string tag(body.substr(body.size() - 16));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(record.size(), '\0');
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(cek), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, bytes(record),
                        static_cast<int>(record.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) != 1)
    return makeError(errc::invalid_argument, "web push: the message does not decrypt");
  plain.resize(static_cast<std::size_t>(n + fin));
  // Padding: zeros after the delimiter (2 for the last record).
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  // Once the zeros are stripped the record must end in the delimiter 0x02, which is removed;
  // without it the message is refused.
  if (plain.empty() || plain.back() != '\x02') return makeError(errc::invalid_argument, "web push: bad padding");
  plain.pop_back();
  return plain;
}

Result<std::string> encrypt(std::string_view plaintext, std::string_view uaPublic, std::string_view authSecret) {
  // Every message gets a fresh ephemeral key pair and a random 16-byte salt; the rest is
  // encryptWith.
  WM_TRY(KeyPair ephemeral, generateKeyPair());
  std::string salt(kSaltSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return fail("random numbers");
  return encryptWith(plaintext, uaPublic, authSecret, ephemeral, salt);
}

Result<std::string> signES256(std::string_view data, std::string_view privateKey) {
  // Deriving the public key first refuses scalars outside P-256 and gives makeKey the public part
  // it needs.
  WM_TRY(std::string pub, publicKeyOf(privateKey));
  WM_TRY(PKey key, makeKey(privateKey, pub));
  MdCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytes(data), data.size()) != 1)
    return fail("signing");
  std::string der(len, '\0');
  // The first DigestSign call gives only the maximum DER size; the second sets len to the actual
  // size, which is what d2i parses.
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(data), data.size()) != 1)
    return fail("signing");
  const unsigned char* p = bytes(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return fail("signing");
  std::string raw(64, '\0');
  // R and S are left-padded with zeros to 32 bytes each, giving the fixed 64-byte form whatever
  // length the DER integers had.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) != 32)
    return fail("signing");
  return raw;
}

bool verifyES256(std::string_view data, std::string_view signature, std::string_view publicKey) {
  // The 64 raw bytes are split into R and S and rebuilt as DER, the form EVP verification takes.
  if (signature.size() != 64 || !validPublicKey(publicKey)) return false;
  auto key = makeKey({}, publicKey);
  if (!key) return false;
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(signature), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(signature) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success, so they are freed by hand only on
  // this failure path.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // i2d allocates der, which is released with OPENSSL_free after verification.
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  MdCtx md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLen), bytes(data), data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

Result<std::string> vapidToken(std::string_view audience, std::int64_t expiry, std::string_view subject,
                               const KeyPair& key) {
  // Quotes and backslashes get a backslash before them and control characters are dropped before
  // the text goes between quotes.
  auto jsonString = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      if (static_cast<unsigned char>(c) < 0x20) continue;  // never in an origin or a mailto: URL
      out.push_back(c);
    }
    return out + "\"";
  };
  std::string header = crypto::base64UrlEncode(R"({"typ":"JWT","alg":"ES256"})");
  // Claims go in the fixed order aud, exp, sub, with exp as a plain decimal number.
  std::string claims = crypto::base64UrlEncode("{\"aud\":" + jsonString(audience) +
                                               ",\"exp\":" + std::to_string(expiry) +
                                               ",\"sub\":" + jsonString(subject) + "}");
  // The signature covers the two base64url parts joined by a dot and is appended as a third part.
  std::string signingInput = header + "." + claims;
  WM_TRY(std::string sig, signES256(signingInput, key.privateKey));
  return signingInput + "." + crypto::base64UrlEncode(sig);
}

std::string vapidAuthorization(std::string_view token, std::string_view publicKey) {
  return "vapid t=" + std::string(token) + ", k=" + crypto::base64UrlEncode(publicKey);
}

}  // namespace wm::webpush
