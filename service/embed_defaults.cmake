# Writes a document of the service (the factory defaults, the built-in
# schema) as a C++ string constant. NAME and HEADER name the constant and
# the header that declares it; without them, the factory defaults'.
if(NOT DEFINED NAME)
  set(NAME kFactoryDefaults)
  set(HEADER service/settings_store.h)
endif()
get_filename_component(source_name ${INPUT} NAME)
file(READ ${INPUT} content)
file(WRITE ${OUTPUT}
  "// Generated from service/${source_name}; edit that file instead.\n"
  "#include \"${HEADER}\"\n\n"
  "const char ${NAME}[] = R\"kestro_defaults(${content})kestro_defaults\";\n")
