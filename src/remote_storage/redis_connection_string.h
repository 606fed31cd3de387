// The Redis connection string: "key:value" pairs separated by ",", e.g.
// "host:127.0.0.1,port:6379,db:0,ssl:true,ca_cert:/etc/ca.pem".
//
// Keys are case-sensitive; nothing is trimmed or unquoted. A value runs to the next "," (so
// it may hold ":" but not ","); a later pair replaces an earlier one of the same key. A key
// runs to the next ":", so a segment without ":" becomes part of the next pair's key
// ("host:h,junk,port:1" has the key "junk,port" and no port) and is dropped at the end of the
// string. A last pair whose value is empty at the very end of the string is dropped too
// ("host:h,port:" has no port), while "port:," stores an empty value.
//
// Keys read: host, port, db (required); ssl ("true" or "1" turn TLS on); ca_cert, ca_path,
// cert, key (store only); ssl_verify ("false" or "0" turn verification off).
#pragma once

#include <string>
#include <unordered_map>

#include "remote_storage/redis_connection.h"

namespace zelvor_encrypted_index::internal::backing_store {

using RedisParams = std::unordered_map<std::string, std::string>;

RedisParams ParseConnectionString(const std::string& text);

// Checks host, port and db are present (std::runtime_error "Missing Redis key: '<key>'"), in
// that order, and returns db, which must be a whole base-10 int: std::runtime_error "Invalid
// Redis DB value: " (trailing characters), "Invalid Redis DB value (not a number): " or
// "Invalid Redis DB value (out of range): " + the text.
int ValidateConnectionParams(const RedisParams& params);

// std::stoi of the value (leading white space and trailing characters accepted); throws
// std::invalid_argument or std::out_of_range from the standard library.
int LenientInt(const std::string& text);

// The "port" value, read as LenientInt reads it. Throws std::invalid_argument "Invalid Redis
// port: <text> (must be 1 to 65535)" for anything else: the resolver would take a larger
// number modulo 65536 and connect to another port.
int PortNumber(const std::string& text);

// Whether "ssl" asks for TLS.
bool WantsTls(const RedisParams& params);

// Whether "ssl_verify" is present and exactly "false" or "0".
bool VerificationTurnedOff(const RedisParams& params);

// The store's TLS settings: CA file and folder, client certificate and key when given; the
// server is verified when a CA is given or "ssl_verify" is present and not off.
RedisTlsSettings StoreTlsSettings(const RedisParams& params);

// The lister's TLS settings: the store's certificates and CA, so that the lister reaches every
// server its stores reach, but verified unless "ssl_verify" turns it off and no CA is given.
RedisTlsSettings ListerTlsSettings(const RedisParams& params);

}  // namespace zelvor_encrypted_index::internal::backing_store
