// The OpenSSL functions our own code calls (digests, HMAC, random bytes, the
// updater's signature check, the CA store handed to libcurl), bound on first
// use (see dl.h). libcrypto alone is a fifth of what a start used to map and
// relocate; nothing answering /health needs it.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/dl/dl.h"

namespace vantrel::platform::dl {
// The functions below are split over two objects: each declaration has to name the library that
// exports its symbol, or the lookup by name would search the wrong one.
extern Library libcrypto;
extern Library libssl;
}  // namespace vantrel::platform::dl

namespace vantrel {

VANTREL_DL_FUNCTION(platform::dl::libcrypto, BIO_free);
// Reads straight from the caller's memory without a copy, so that memory has to outlive the BIO.
VANTREL_DL_FUNCTION(platform::dl::libcrypto, BIO_new_mem_buf);
// Takes the same time wherever the bytes differ. A nonzero result means only "different" and gives
// no order, unlike memcmp.
VANTREL_DL_FUNCTION(platform::dl::libcrypto, CRYPTO_memcmp);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_CIPHER_CTX_free);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_CIPHER_CTX_new);
// With padding off, the total input has to be a multiple of the block size, 16 bytes for AES, or
// the final step fails.
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_CIPHER_CTX_set_padding);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_CipherFinal_ex);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_CipherInit_ex);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_CipherUpdate);
// Counts padding as data: "QQ==" reports 3 bytes although it encodes 1, so the caller subtracts
// one for each "=".
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_DecodeBlock);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_Digest);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_DigestFinal_ex);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_DigestInit_ex);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_DigestUpdate);
// Only a result of 1 means a valid signature; failures can be 0 or negative, so a plain truth test
// would accept an error.
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_DigestVerify);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_DigestVerifyInit);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_EncodeBlock);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_MD_CTX_free);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_MD_CTX_new);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_PKEY_free);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_PKEY_get_id);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_PKEY_new_raw_public_key);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_aes_128_ecb);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_md5);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, EVP_sha256);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, HMAC);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, PEM_read_bio_PUBKEY);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, RAND_bytes);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, SHA256);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, X509_STORE_free);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, X509_STORE_load_file);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, X509_STORE_load_path);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, X509_STORE_new);
VANTREL_DL_FUNCTION(platform::dl::libcrypto, X509_STORE_set_flags);
// Takes its own reference to the store, so the caller still releases its own with X509_STORE_free.
VANTREL_DL_FUNCTION(platform::dl::libssl, SSL_CTX_set1_cert_store);

}  // namespace vantrel
