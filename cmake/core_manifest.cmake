# Writes manifest.json beside the core program, with the core's SHA-256: the app and the helper
# service start only the core that it names. Run as `cmake -DCORE=<program> -P core_manifest.cmake`.
file(SHA256 ${CORE} digest)
get_filename_component(folder ${CORE} DIRECTORY)
file(WRITE ${folder}/manifest.json.new "{\"coreSha256\": \"${digest}\"}\n")
file(RENAME ${folder}/manifest.json.new ${folder}/manifest.json)
