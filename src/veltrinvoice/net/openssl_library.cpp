// OpenSSL, opened when the program first hashes a download, speaks TLS on a WebSocket or
// encodes audio for an online engine, instead of at start: libcrypto alone took several
// milliseconds of every start to relocate.
#if defined(VV_LAZY_SYSTEM_LIBRARIES)

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <inttypes.h>
#include <sys/types.h>

#pragma GCC visibility push(hidden)
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#pragma GCC visibility pop

#include "veltrinvoice/util/lazy_library.h"

namespace {
// Gives the program's OpenSSL calls a body of their own: each `VV_LAZY_FUNCTION` entry defines one
// function under OpenSSL's name with C linkage, tied to one of two library handles. Callers such
// as the WebSocket client therefore call `SSL_read` or `RAND_bytes` as usual and need no code for
// the late loading. The last argument of an entry is the value that stands for failure when the
// library can't be used, chosen so that the callers' normal error checks catch it. The OpenSSL
// headers are included with hidden visibility, so these definitions aren't exported to the real
// libraries.
vv::util::LazyLibrary crypto_library(VV_CRYPTO_LIBRARY, false);
// Fallbacks must read as failure to the callers. `SSL_CTX_new` yields null, so a TLS connect stops
// with a TlsError; `SSL_get_error` yields SSL_ERROR_SSL and not a WANT code, which would keep the
// read and write loops waiting; `SSL_get_verify_result` yields something other than X509_V_OK. A
// new OpenSSL call in the program needs an entry here, also when it hides in a macro:
// `SSL_CTX_set_min_proto_version` and `SSL_CTX_set_mode` expand to `SSL_CTX_ctrl`, and
// `SSL_set_tlsext_host_name` to `SSL_ctrl`. Its parameter list has to match the header's
// declaration.
vv::util::LazyLibrary ssl_library(VV_SSL_LIBRARY, false);
}

extern "C" {

// libcrypto
VV_LAZY_FUNCTION(crypto_library, void, ERR_clear_error, (void), (), )
VV_LAZY_FUNCTION(crypto_library, void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len), )
VV_LAZY_FUNCTION(crypto_library, unsigned long, ERR_get_error, (void), (), 0)
VV_LAZY_FUNCTION(crypto_library, unsigned long, ERR_peek_error, (void), (), 0)
VV_LAZY_FUNCTION(crypto_library, int, EVP_Digest,
                 (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                  ENGINE* impl),
                 (data, count, md, size, type, impl), 0)
VV_LAZY_FUNCTION(crypto_library, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
                 (ctx, type, impl), 0)
VV_LAZY_FUNCTION(crypto_library, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt), 0)
VV_LAZY_FUNCTION(crypto_library, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
                 (ctx, md, s), 0)
VV_LAZY_FUNCTION(crypto_library, int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n), -1)
VV_LAZY_FUNCTION(crypto_library, EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
VV_LAZY_FUNCTION(crypto_library, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx), )
VV_LAZY_FUNCTION(crypto_library, const EVP_MD*, EVP_sha1, (void), (), nullptr)
VV_LAZY_FUNCTION(crypto_library, const EVP_MD*, EVP_sha256, (void), (), nullptr)
VV_LAZY_FUNCTION(crypto_library, int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)
VV_LAZY_FUNCTION(crypto_library, int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ipasc),
                 (param, ipasc), 0)
VV_LAZY_FUNCTION(crypto_library, const char*, X509_verify_cert_error_string, (long n), (n),
                 "the TLS library could not be loaded")

// libssl
VV_LAZY_FUNCTION(ssl_library, const SSL_METHOD*, TLS_client_method, (void), (), nullptr)
VV_LAZY_FUNCTION(ssl_library, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth), nullptr)
VV_LAZY_FUNCTION(ssl_library, void, SSL_CTX_free, (SSL_CTX * ctx), (ctx), )
VV_LAZY_FUNCTION(ssl_library, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg),
                 (ctx, cmd, larg, parg), 0)
VV_LAZY_FUNCTION(ssl_library, int, SSL_CTX_load_verify_locations, (SSL_CTX * ctx, const char* file, const char* path),
                 (ctx, file, path), 0)
VV_LAZY_FUNCTION(ssl_library, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx), 0)
VV_LAZY_FUNCTION(ssl_library, uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op), 0)
VV_LAZY_FUNCTION(ssl_library, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),
                 (ctx, mode, callback), )
VV_LAZY_FUNCTION(ssl_library, SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)
VV_LAZY_FUNCTION(ssl_library, void, SSL_free, (SSL * ssl), (ssl), )
VV_LAZY_FUNCTION(ssl_library, long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg), 0)
VV_LAZY_FUNCTION(ssl_library, int, SSL_set_fd, (SSL * s, int fd), (s, fd), 0)
VV_LAZY_FUNCTION(ssl_library, int, SSL_set1_host, (SSL * s, const char* hostname), (s, hostname), 0)
VV_LAZY_FUNCTION(ssl_library, void, SSL_set_hostflags, (SSL * s, unsigned int flags), (s, flags), )
VV_LAZY_FUNCTION(ssl_library, X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl), nullptr)
VV_LAZY_FUNCTION(ssl_library, int, SSL_connect, (SSL * ssl), (ssl), -1)
VV_LAZY_FUNCTION(ssl_library, int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num), -1)
VV_LAZY_FUNCTION(ssl_library, int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num), -1)
VV_LAZY_FUNCTION(ssl_library, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code), SSL_ERROR_SSL)
VV_LAZY_FUNCTION(ssl_library, long, SSL_get_verify_result, (const SSL* ssl), (ssl), X509_V_ERR_UNSPECIFIED)

}  // extern "C"

#endif
