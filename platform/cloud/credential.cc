/*
 * Prints a key pair with its id readable and shows whether a token is present.
 */
#include "platform/cloud/credential.h"

namespace cloud {

std::string AwsCredential::debug_string() const {
  return "AwsCredential { key_id: \"" + key_id + "\", secret_key: \"" + kRedacted + "\", token: " +
         (token ? std::string("Some(\"") + kRedacted + "\")" : std::string("None")) + " }";
}

}  // namespace cloud
