# Writes the factory defaults document as a C++ string constant.
file(READ ${INPUT} content)
file(WRITE ${OUTPUT}
  "// Generated from service/factory_defaults.xml; edit that file instead.\n"
  "#include \"service/settings_store.h\"\n\n"
  "const char kFactoryDefaults[] = R\"kestro_defaults(${content})kestro_defaults\";\n")
