// The library reads its configuration once, when any part of it first asks: settled as none before
// main, it reads none later.
#include <openssl/crypto.h>

namespace {

const bool kSettled = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

}  // namespace
