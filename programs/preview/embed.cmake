# SPDX-License-Identifier: Apache-2.0
# Writes OUTPUT, a C++ file that defines PageAssets() with the text of the page's files, each as a
# raw string literal. Run at build time: cmake -DPAGE_DIR=... -DOUTPUT=... -P embed.cmake
# Each entry: served path, content type (the server adds the charset), file name.
set(files
  "/|text/html|index.html"
  "/preview.js|text/javascript|preview.js"
  "/preview.css|text/css|preview.css")
set(body "// Generated from the files in programs/preview/page; edit those instead.\n")
string(APPEND body "#include \"programs/preview/assets.h\"\n\nnamespace lentora::preview {\n\n")
string(APPEND body "const std::vector<Asset>& PageAssets() {\n    static const std::vector<Asset> assets = {\n")
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 type)
  list(GET parts 2 name)
  file(READ "${PAGE_DIR}/${name}" text)
  if(text MATCHES "\\)LENTORA_PAGE")
    message(FATAL_ERROR "${name} holds the text that ends the literal it is embedded in")
  endif()
  string(APPEND body "        {\"${path}\", \"${type}\", R\"LENTORA_PAGE(${text})LENTORA_PAGE\"},\n")
endforeach()
string(APPEND body "    };\n    return assets;\n}\n\n}  // namespace lentora::preview\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
