#!/usr/bin/env bash
# Makes keys.inc: one key of each kind, kept in each of the forms that OpenSSH and OpenSSL write,
# and OpenSSH's own signature with each over one message. Run it here to make them anew.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passphrase="open sesame"
message='what the keys test signs'
printf '%s' "$message" >"$work/message"

literal() { printf 'R"(%s)"' "$(cat "$1")"; }

# The seed of an unencrypted OpenSSH Ed25519 key, in PKCS#8's PEM.
ed25519_pkcs8() {
  python3 - "$1" <<'PYTHON'
import base64, struct, sys
text = open(sys.argv[1]).read().split("-----")[2]
blob = base64.b64decode("".join(text.split()))
at = len(b"openssh-key-v1\0")
def string():
    global at
    (size,) = struct.unpack(">I", blob[at:at + 4])
    at += 4 + size
    return blob[at - size:at]
string(); string(); string(); at += 4; string()
private = string()
at = 8
blob = private
string(); string()
seed = string()[:32]
der = bytes.fromhex("302e020100300506032b657004220420") + seed
print("-----BEGIN PRIVATE KEY-----")
print(base64.b64encode(der).decode())
print("-----END PRIVATE KEY-----")
PYTHON
}

files=()
keys=()
add_file() {  # kind form passphrase file
  files+=("    {\"$1\", \"$2\", \"$3\", $(literal "$4")},")
}

for kind in ed25519 ecdsa-256 ecdsa-384 ecdsa-521 rsa-2048 dsa; do
  type=${kind%-*}
  bits=${kind#*-}
  options=(-t "$type")
  [ "$bits" != "$kind" ] && options+=(-b "$bits")
  key=$work/$kind
  ssh-keygen -q "${options[@]}" -N '' -C "$kind test key" -f "$key"
  add_file "$kind" openssh '' "$key"
  if [ "$kind" = dsa ]; then
    cp "$key" "$key.pem"
    ssh-keygen -q -p -m PEM -N '' -f "$key.pem"
    add_file "$kind" pem '' "$key.pem"
    continue
  fi
  for cipher in aes256-ctr aes256-gcm@openssh.com; do
    cp "$key" "$key.$cipher"
    ssh-keygen -q -p -a 16 -Z "$cipher" -N "$passphrase" -f "$key.$cipher"
    add_file "$kind" "openssh $cipher" "$passphrase" "$key.$cipher"
  done
  if [ "$type" = ed25519 ]; then
    # OpenSSH writes Ed25519 keys in its own format alone: OpenSSL writes the same key as PKCS#8.
    ed25519_pkcs8 "$key" >"$key.pkcs8"
    add_file "$kind" pkcs8 '' "$key.pkcs8"
    openssl pkcs8 -topk8 -v2 aes-256-cbc -passout "pass:$passphrase" -in "$key.pkcs8" \
      -out "$key.pkcs8-encrypted"
    add_file "$kind" "pkcs8 encrypted" "$passphrase" "$key.pkcs8-encrypted"
  else
    for format in PEM PKCS8; do
      for secret in '' "$passphrase"; do
        cp "$key" "$key.$format$secret"
        ssh-keygen -q -p -m "$format" -N "$secret" -f "$key.$format$secret"
        form=$(echo "$format" | tr A-Z a-z)${secret:+ encrypted}
        add_file "$kind" "$form" "$secret" "$key.$format$secret"
      done
    done
  fi
  rm -f "$work/message.sig"
  ssh-keygen -q -Y sign -n test -f "$key" "$work/message"
  keys+=("    {\"$kind\", \"$(cat "$key.pub")\", $(literal "$work/message.sig")},")
done

{
  echo "// Test keys, made by make.sh; they guard nothing."
  echo "constexpr std::string_view kSignedMessage = \"$message\";"
  echo "constexpr std::string_view kSignatureNamespace = \"test\";"
  echo "constexpr std::string_view kPassphrase = \"$passphrase\";"
  echo
  echo "struct TestKey {"
  echo "  std::string_view kind;"
  echo "  std::string_view public_line;"
  echo "  std::string_view signature;  // OpenSSH's file signature of kSignedMessage"
  echo "};"
  echo "constexpr TestKey kTestKeys[] = {"
  printf '%s\n' "${keys[@]}"
  echo "};"
  echo
  echo "struct TestKeyFile {"
  echo "  std::string_view kind;"
  echo "  std::string_view form;"
  echo "  std::string_view passphrase;"
  echo "  std::string_view text;"
  echo "};"
  echo "constexpr TestKeyFile kTestKeyFiles[] = {"
  printf '%s\n' "${files[@]}"
  echo "};"
} >keys.inc
