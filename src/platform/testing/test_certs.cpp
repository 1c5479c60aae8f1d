/*
 * Builds short-lived P-256 certificates in memory and writes them out as PEM. A call without an
 * issuer makes a CA; its KeyCert is then passed as the issuer of each leaf, so it has to live
 * until the leaves are signed.
 */
#include "platform/testing/test_certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

namespace veq::testing {
namespace {

bool AddExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

bool MakeCert(KeyCert& out, const std::string& cn, const KeyCert* issuer, const std::string& san) {
  out.key = EVP_EC_gen("P-256");
  if (out.key == nullptr) return false;
  out.cert = X509_new();
  X509* x = out.cert;
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the number fits eight DER bytes, without a leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // The field counts from zero: 2 is version 3, the one that has extensions.
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, out.key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : x, x, nullptr, nullptr, 0);
  // The order matters for a CA: its authority identifier is taken from the subject identifier just
  // added to the same certificate.
  bool ok = AddExt(x, &ctx, NID_subject_key_identifier, "hash") &&
            AddExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    ok = ok && AddExt(x, &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(x, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(x, &ctx, NID_ext_key_usage, "serverAuth") && AddExt(x, &ctx, NID_subject_alt_name, san);
  }
  // Signed last, since the signature covers every field set above.
  return ok && X509_sign(x, issuer ? issuer->key : out.key, EVP_sha256()) > 0;
}

std::string PemOf(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before the BIO goes.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace veq::testing
