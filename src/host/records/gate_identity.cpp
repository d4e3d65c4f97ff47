/*
 * Fills the gate records from parsed JSON, one field table for each record. The header object is
 * flat: the identity's fields sit beside the version and the secret, and only the certificate is
 * nested.
 */
#include "host/records/gate_identity.h"

namespace pellora::state {

Status<> read_json(sj::Value v, GateCertificate& out) {
  // Resetting first means a reused out keeps nothing of an earlier read.
  out = GateCertificate{};
  if (!v.is_object()) return unexpected(std::string("struct GateCertificate: expected an object"));
  return sj::read_fields(v, {sj::required("deviceId", out.device_id),
                             sj::required("authority", out.authority),
                             sj::required("name", out.name)});
}

Status<> read_json(sj::Value v, GateHeader& out) {
  out = GateHeader{};
  if (!v.is_object()) return unexpected(std::string("struct GateHeader: expected an object"));
  GateIdentity& id = out.identity;
  return sj::read_fields(
      v, {sj::required("v", out.v), sj::required("secret", out.secret), sj::required("key", id.key),
          sj::defaulted("publicKey", id.public_key), sj::required("via", id.via),
          sj::defaulted("pairing", id.pairing), sj::optional("certificate", id.certificate)});
}

}  // namespace pellora::state
